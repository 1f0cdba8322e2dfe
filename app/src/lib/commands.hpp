// The command families. Each family file defines its commands and one
// function listing them; register_commands adds every family whose
// subsystem is built. A new family: write `std::span<const Command>
// xyz_commands()` in its own file, declare it here, add it below.
#pragma once

#include "text/secret.hpp"

#include "lib/dispatcher.hpp"

#include <span>

namespace qarn::app {

std::span<const Command> session_commands(); // ssh_write, ssh_resize, session_close, rdp_input, rdp_resize, rdp_clipboard
std::span<const Command> ssh_open_commands(); // ssh_open
std::span<const Command> rdp_open_commands(); // rdp_open
std::span<const Command> file_commands();    // save_text_file
std::span<const Command> log_commands();     // log_start, log_append, log_stop, log_folder, log_open_folder
std::span<const Command> snippet_commands(); // snippet_list, snippet_save, snippet_delete
std::span<const Command> tree_commands();    // tree_list, tree_save_connection, tree_save_folder, tree_delete
std::span<const Command> vault_commands();   // vault_create ... vault_reveal_secret (ten)
std::span<const Command> key_commands();     // vault_key_import ... vault_key_export (five)
std::span<const Command> import_commands();  // import_sources, import_preview, import_apply
std::span<const Command> update_commands();  // update_check
std::span<const Command> local_commands();   // local_shells, local_open, local_write, local_resize, local_close
std::span<const Command> serial_commands();  // serial_ports, serial_open, serial_write, serial_break, serial_close
std::span<const Command> copilot_settings_commands(); // copilot_settings, copilot_save_settings, copilot_set_key, mcp_regenerate_token
std::span<const Command> copilot_chat_commands();     // copilot_chats, copilot_chat, copilot_delete_chat
std::span<const Command> copilot_test_commands();     // copilot_test
std::span<const Command> agent_approve_commands();    // agent_approve
std::span<const Command> copilot_turn_commands();     // copilot_send, copilot_stop
std::span<const Command> sftp_commands();    // sftp_list, sftp_download, sftp_upload, sftp_mkdir, sftp_rename, sftp_delete

struct AppState;
// The body of vault_key_import: the key text from `pem` when it is not
// blank, else from the file at `path` ("key.sourceRequired" without
// either, "file.read" for an unreadable or non-UTF-8 file, both before the
// vault is asked); then the import into the open vault; the payload.
Answer vault_key_import(AppState& state, const std::string& name, const std::optional<Secret>& pem,
                        const std::optional<std::filesystem::path>& path, const std::optional<Secret>& passphrase);

// Adds every family built so far.
void register_commands(Dispatcher& dispatcher);

} // namespace qarn::app
