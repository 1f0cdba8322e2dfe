/*
 * Works out what each SSH hop logs in with and stores a typed secret when asked. ssh_credential
 * picks the source by the kind of authentication; jump_credentials applies it to every hop with
 * nothing typed, so only saved material counts there. The vault is shared between threads and is
 * locked separately for each lookup or store.
 */
#include "lib/credentials.hpp"

namespace qarn::app {
namespace {

// The lock is held to the end because key points into the open vault; the text and passphrase are
// cloned so that the credential can outlive it.
Result<SshCredential> stored_key_credential(AppState& state, const Uuid& key_id) {
    auto manager = lock(state.vault);
    vault::Vault* open = TRY(manager->unlocked());
    const vault::StoredKey* key = open->key(key_id);
    if (!key) return UserError("vault.keyNotFound");
    std::optional<Secret> passphrase;
    if (key->passphrase) passphrase = key->passphrase->clone();
    return SshCredential::vault_key(key->pem.clone(), std::move(passphrase));
}

// The typed secret, else the saved one; an empty text counts as none and
// an empty typed secret does not fall back to the saved one.
std::optional<std::string> chosen_secret(AppState& state, const Connection& conn,
                                         std::optional<std::string_view> typed) {
    std::optional<std::string> secret;
    if (typed) secret = std::string(*typed);
    if (!secret)
        if (auto saved = state.saved_secret(conn.id)) secret = std::string(saved->view());
    if (secret && secret->empty()) secret.reset();
    return secret;
}

} // namespace

Result<SshCredential> ssh_credential(AppState& state, const Connection& conn,
                                     std::optional<std::string_view> typed) {
    if (const auto* vk = std::get_if<SshAuth::VaultKey>(&conn.ssh_auth.value))
        return stored_key_credential(state, vk->key_id);
    std::optional<std::string> secret = chosen_secret(state, conn, typed);
    // A key file may go without a passphrase, so a missing secret is passed on here, while
    // password login below refuses it.
    if (const auto* file = std::get_if<SshAuth::Key>(&conn.ssh_auth.value))
        return SshCredential::key_file(file->path, std::move(secret));
    if (!secret) return UserError("auth.passwordRequired");
    return SshCredential::password(std::move(*secret));
}

Result<std::vector<SshCredential>> jump_credentials(AppState& state, const std::vector<Connection>& chain) {
    std::vector<SshCredential> out;
    for (const Connection& hop : chain) {
        auto credential = ssh_credential(state, hop, std::nullopt);
        // Only a missing password is turned into a later question; other errors end the whole
        // chain and drop the credentials gathered so far.
        if (!credential && credential.error().has_code("auth.passwordRequired"))
            credential = SshCredential::asked_password();
        if (!credential)
            return UserError("ssh.jumpCredential").with("name", hop.name).caused_by(std::move(credential).take_error());
        out.push_back(std::move(credential).take());
    }
    return out;
}

std::optional<std::vector<Part>> remember_secret(AppState& state, const Uuid& connection_id,
                                                 std::optional<std::string_view> typed, vault::Remember remember) {
    if (remember == vault::Remember::No || !typed) return std::nullopt;
    // Run at once as a lambda, so that TRY leaves only the lambda and the vault lock is released
    // before the error is described.
    auto stored = [&]() -> Result<void> {
        auto manager = lock(state.vault);
        vault::Vault* open = TRY(manager->unlocked());
        return open->set(connection_id, Secret(*typed));
    }();
    if (!stored) return describe(stored.error());
    return std::nullopt;
}

} // namespace qarn::app
