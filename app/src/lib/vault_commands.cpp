// The vault commands: create, unlock, lock, backups, re-authorisation,
// password change and connection secrets. Each takes its locks one after
// another, never two at once, and releases them all before building the
// payload (which takes the vault lock and then the store lock itself). The
// commands that derive a key from the vault password run as tasks.
#include "lib/commands.hpp"
#include "lib/file_read.hpp"
#include "lib/payload.hpp"
#include "vault/format.hpp"
#include "vault/private_file.hpp"

namespace qarn::app {
namespace {

using vault::Remember;

Remember remember_of(bool remember) { return remember ? Remember::Yes : Remember::No; }

// The answer of a command whose own work ended with `done`.
Answer payload_or(AppState& state, Result<void> done) {
    if (!done) return Answer::failure(std::move(done).take_error());
    return Answer::value(payload_text(state));
}
Answer null_or(Result<void> done) {
    if (!done) return Answer::failure(std::move(done).take_error());
    return Answer::null();
}

Answer cmd_vault_create(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret password = QARN_NEED(call.args().secret("password"));
    bool remember = QARN_NEED(call.args().boolean("remember"));
    auto done = lock(state->vault)->create(password.view(), remember_of(remember));
    return payload_or(*state, std::move(done));
}

Answer cmd_vault_unlock(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret password = QARN_NEED(call.args().secret("password"));
    bool remember = QARN_NEED(call.args().boolean("remember"));
    auto done = lock(state->vault)->unlock(password.view(), remember_of(remember));
    return payload_or(*state, std::move(done));
}

// A failure in the secret store still leaves the vault locked; the page
// then gets the error and keeps its previous payload.
Answer cmd_vault_lock(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    auto done = lock(state->vault)->lock();
    return payload_or(*state, std::move(done));
}

// Store, then known hosts, then vault: copies are taken one lock at a time.
Result<void> export_backup(AppState& state, std::string_view password, const std::filesystem::path& path) {
    Tree tree = lock(state.store)->tree();
    KnownHosts::Entries hosts = lock(*state.known_hosts)->entries();
    std::string bytes = TRY(lock(state.vault)->export_backup(password, tree, hosts));
    return vault::write_private_file(path, bytes);
}

Answer cmd_vault_export(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret password = QARN_NEED(call.args().secret("password"));
    auto path = QARN_NEED(call.args().path("path"));
    return null_or(export_backup(*state, password.view(), path));
}

// Vault, then store, then known hosts; nothing is rolled back when a later
// step fails. Host keys already trusted win over the backup's.
Result<void> import_backup(AppState& state, std::string_view password, const std::filesystem::path& path,
                           Remember remember) {
    Secret bytes = TRY(read_whole_file(path, vault::format::kMaxBackupBytes));
    vault::Restored restored = TRY(lock(state.vault)->import_backup(password, bytes.view(), remember));
    TRY(lock(state.store)->merge(restored.tree));
    return lock(*state.known_hosts)->merge(std::move(restored.known_hosts));
}

Answer cmd_vault_import(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret password = QARN_NEED(call.args().secret("password"));
    auto path = QARN_NEED(call.args().path("path"));
    bool remember = QARN_NEED(call.args().boolean("remember"));
    return payload_or(*state, import_backup(*state, password.view(), path, remember_of(remember)));
}

Answer cmd_vault_authorize(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret password = QARN_NEED(call.args().secret("password"));
    return null_or(lock(state->vault)->authorize(password.view()));
}

Answer cmd_vault_change_password(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Secret current = QARN_NEED(call.args().secret("current"));
    Secret next = QARN_NEED(call.args().secret("new"));
    return null_or(lock(state->vault)->change_password(current.view(), next.view()));
}

Answer cmd_vault_set_secret(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("connectionId"));
    Secret secret = QARN_NEED(call.args().secret("secret"));
    auto done = [&]() -> Result<void> {
        auto manager = lock(state->vault);
        vault::Vault* open = TRY(manager->unlocked());
        return open->set(id, std::move(secret));
    }();
    return payload_or(*state, std::move(done));
}

Answer cmd_vault_forget_secret(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("connectionId"));
    auto done = [&]() -> Result<void> {
        auto manager = lock(state->vault);
        vault::Vault* open = TRY(manager->unlocked());
        return open->remove({id});
    }();
    return payload_or(*state, std::move(done));
}

Answer cmd_vault_reveal_secret(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("connectionId"));
    auto secret = lock(state->vault)->reveal_secret(id);
    if (!secret) return Answer::failure(std::move(secret).take_error());
    return Answer::value(json::quote(secret.value().view()));
}

constexpr Command kCommands[] = {
    {"vault_create", cmd_vault_create},
    {"vault_unlock", cmd_vault_unlock},
    {"vault_lock", cmd_vault_lock},
    {"vault_export", cmd_vault_export},
    {"vault_import", cmd_vault_import},
    {"vault_authorize", cmd_vault_authorize},
    {"vault_change_password", cmd_vault_change_password},
    {"vault_set_secret", cmd_vault_set_secret},
    {"vault_forget_secret", cmd_vault_forget_secret},
    {"vault_reveal_secret", cmd_vault_reveal_secret},
};

} // namespace

std::span<const Command> vault_commands() { return kCommands; }

} // namespace qarn::app
