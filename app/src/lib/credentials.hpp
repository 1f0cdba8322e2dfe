// What a saved connection logs in with: the credential of one SSH hop from
// its authentication and a typed or saved secret, and the remembering of a
// typed secret after a successful connection. Any thread (the open commands
// call these from their tasks); each takes the vault lock only briefly and
// holds no lock when it returns.
#pragma once

#include "error/result.hpp"
#include "lib/app_state.hpp"
#include "lib/cmd_error.hpp"
#include "ssh/credential.hpp"
#include "vault/manager.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::app {

// A typed secret wins (also the empty text, which then counts as none);
// otherwise the saved one. "password" without a non-empty secret:
// "auth.passwordRequired". "key": the path as saved, the secret as its
// passphrase. "vaultKey": the stored key's text and passphrase (typed and
// saved secrets unused); "vault.locked", "vault.missing", "vault.keyNotFound".
Result<SshCredential> ssh_credential(AppState& state, const Connection& conn,
                                     std::optional<std::string_view> typed);

// The credentials of the jump hosts of a chain, in its order: each logs
// in with its own saved secret, key file or stored key (nothing typed); a
// password jump host without a saved password (or behind a locked vault)
// asks for it once it is reached (SshCredential::AskedPassword). Any
// other failure is "ssh.jumpCredential" {name: the jump host's name}
// caused by it.
Result<std::vector<SshCredential>> jump_credentials(AppState& state, const std::vector<Connection>& chain);

// Stores the typed secret (exactly as typed, the empty text included) when
// asked to and one was typed. Nothing when nothing had to be stored or it
// was stored; otherwise the parts of the reason ("vault.locked",
// "vault.missing", the vault file's save failures). Never fails otherwise.
std::optional<std::vector<Part>> remember_secret(AppState& state, const Uuid& connection_id,
                                                 std::optional<std::string_view> typed, vault::Remember remember);

} // namespace qarn::app
