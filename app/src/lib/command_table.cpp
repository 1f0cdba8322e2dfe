// Where every command of the page runs. Families only supply the bodies;
// the placement below is the single source.
#include "lib/dispatcher.hpp"

#include <array>
#include <utility>

namespace qarn::app {
namespace {

constexpr Runs G = Runs::Gui;
constexpr Runs T = Runs::Task;

// The size must change together with the rows. One row too many does not compile, but one too few
// does: the last entry is then an empty name with a zero-valued Runs, and names() would pass it
// on.
constexpr std::array<std::pair<std::string_view, Runs>, 68> kTable{{
    // tree
    {"tree_list", G}, {"tree_save_connection", G}, {"tree_save_folder", G}, {"tree_delete", G},
    // SSH and remote desktop sessions
    {"ssh_open", T}, {"ssh_secret", G}, {"ssh_write", G}, {"ssh_resize", G}, {"session_close", G},
    {"rdp_open", T}, {"rdp_input", G}, {"rdp_resize", G}, {"rdp_clipboard", G},
    // files, remote files, session logs
    {"save_text_file", G}, {"sftp_list", T}, {"sftp_download", T}, {"sftp_upload", T},
    {"sftp_mkdir", T}, {"sftp_rename", T}, {"sftp_delete", T},
    {"log_start", T}, {"log_append", T}, {"log_stop", T}, {"log_folder", G}, {"log_open_folder", G},
    // vault and keys
    {"vault_create", T}, {"vault_unlock", T}, {"vault_lock", G}, {"vault_export", T},
    {"vault_import", T}, {"vault_authorize", T}, {"vault_change_password", T},
    {"vault_reveal_secret", G}, {"vault_set_secret", G}, {"vault_forget_secret", G},
    {"vault_key_import", G}, {"vault_key_generate", G}, {"vault_key_rename", G},
    {"vault_key_delete", G}, {"vault_key_export", G},
    // snippets, import, update check
    {"snippet_list", G}, {"snippet_save", G}, {"snippet_delete", G},
    {"import_sources", G}, {"import_preview", G}, {"import_apply", G}, {"update_check", T},
    // local shells and serial lines
    {"local_shells", T}, {"local_open", T}, {"local_write", G}, {"local_resize", G}, {"local_close", G},
    {"serial_ports", T}, {"serial_open", T}, {"serial_write", G}, {"serial_break", G}, {"serial_close", G},
    // assistant
    {"copilot_settings", G}, {"copilot_save_settings", T}, {"copilot_set_key", G}, {"copilot_test", T},
    {"mcp_regenerate_token", T}, {"copilot_chats", G}, {"copilot_chat", G}, {"copilot_delete_chat", G},
    {"copilot_send", T}, {"copilot_stop", G}, {"agent_approve", G},
}};

// Built from kTable at compile time, so both lists share length and order and a new row needs no
// second edit.
constexpr std::array<std::string_view, kTable.size()> names() {
    std::array<std::string_view, kTable.size()> out{};
    for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].first;
    return out;
}
constexpr auto kNames = names();

} // namespace

// Scans the rows in order and returns the first exact match, so a repeated name would have its
// later row ignored. For example, "ssh_open" gives Runs::Task and "ssh_write" gives Runs::Gui. A
// name without a row gives nullopt, not a default placement, so the caller has to handle that
// case.
std::optional<Runs> placement(std::string_view command) {
    for (const auto& [name, runs] : kTable)
        if (name == command) return runs;
    return std::nullopt;
}

// The span points into a constant with static storage, so it stays valid for the whole run and
// callers may keep it.
std::span<const std::string_view> command_names() { return kNames; }

} // namespace qarn::app
