// The stored SSH key commands: import, generate, rename, delete, export.
// All run on the GUI thread; none derives a key from the vault password.
#include "keys/keys.hpp"
#include "lib/commands.hpp"
#include "lib/file_read.hpp"
#include "lib/payload.hpp"
#include "text/unicode.hpp"
#include "vault/private_file.hpp"

namespace qarn::app {
namespace {

Answer payload_or(AppState& state, Result<void> done) {
    if (!done) return Answer::failure(std::move(done).take_error());
    return Answer::value(payload_text(state));
}

// Runs `change` on the open vault under the vault lock.
template <class F>
Result<void> with_open_vault(AppState& state, F&& change) {
    auto manager = lock(state.vault);
    vault::Vault* open = TRY(manager->unlocked());
    TRY(change(*open));
    return ok();
}

// The key text: a non-blank `pem` wins and the path is not looked at;
// otherwise the file's text. Settled before the vault is asked, so an
// unreadable file is reported even when the vault is locked.
Result<Secret> key_source(const std::optional<Secret>& pem, const std::optional<std::filesystem::path>& path) {
    if (pem && !text::trim(pem->view()).empty()) return pem->clone();
    if (!path) return UserError("key.sourceRequired");
    Secret bytes = TRY(read_whole_file(*path, keys::kMaxKeyFileBytes));
    if (!text::valid_utf8(bytes.view()))
        return UserError("file.read").with("path", *path).caused_by(
            AnyError::text("stream did not contain valid UTF-8"));
    return bytes;
}

} // namespace

Answer vault_key_import(AppState& state, const std::string& name, const std::optional<Secret>& pem,
                        const std::optional<std::filesystem::path>& path, const std::optional<Secret>& passphrase) {
    auto text = key_source(pem, path);
    if (!text) return Answer::failure(std::move(text).take_error());
    std::optional<std::string_view> pass;
    if (passphrase) pass = passphrase->view();
    return payload_or(state, with_open_vault(state, [&](vault::Vault& v) -> Result<void> {
        TRY(v.import_key(name, text.value().view(), pass));
        return ok();
    }));
}

namespace {

Answer cmd_vault_key_import(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    std::string name = QARN_NEED(call.args().text("name"));
    auto pem = QARN_NEED(call.args().opt_secret("pem"));
    auto path = QARN_NEED(call.args().opt_path("path"));
    auto passphrase = QARN_NEED(call.args().opt_secret("passphrase"));
    return vault_key_import(*state, name, pem, path, passphrase);
}

Answer cmd_vault_key_generate(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    std::string name = QARN_NEED(call.args().text("name"));
    std::string comment = QARN_NEED(call.args().text("comment"));
    return payload_or(*state, with_open_vault(*state, [&](vault::Vault& v) -> Result<void> {
        TRY(v.generate_key(name, comment));
        return ok();
    }));
}

Answer cmd_vault_key_rename(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("keyId"));
    std::string name = QARN_NEED(call.args().text("name"));
    return payload_or(*state, with_open_vault(*state, [&](vault::Vault& v) { return v.rename_key(id, name); }));
}

// The names of the connections that log in with this stored key, in tree order.
std::string users_of_key(AppState& state, const Uuid& key_id) {
    std::string names;
    auto store = lock(state.store);
    for (const Connection& c : store->tree().connections) {
        const auto* vk = std::get_if<SshAuth::VaultKey>(&c.ssh_auth.value);
        if (!vk || vk->key_id != key_id) continue;
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    return names;
}

// Store lock first (for the check), then the vault lock; never both.
Answer cmd_vault_key_delete(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("keyId"));
    if (std::string names = users_of_key(*state, id); !names.empty())
        return Answer::failure(UserError("key.inUse").with("names", names));
    return payload_or(*state, with_open_vault(*state, [&](vault::Vault& v) { return v.delete_key(id); }));
}

// The stored text exactly as kept, into a file only its owner can read.
Answer cmd_vault_key_export(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("keyId"));
    auto path = QARN_NEED(call.args().path("path"));
    auto key = lock(state->vault)->reveal_key(id);
    if (!key) return Answer::failure(std::move(key).take_error());
    if (auto written = vault::write_private_file(path, key.value().pem.view()); !written)
        return Answer::failure(std::move(written).take_error());
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"vault_key_import", cmd_vault_key_import},
    {"vault_key_generate", cmd_vault_key_generate},
    {"vault_key_rename", cmd_vault_key_rename},
    {"vault_key_delete", cmd_vault_key_delete},
    {"vault_key_export", cmd_vault_key_export},
};

} // namespace

std::span<const Command> key_commands() { return kCommands; }

} // namespace qarn::app
