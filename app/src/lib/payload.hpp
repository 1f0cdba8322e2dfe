// The tree payload: the whole picture of the tree and the vault that every
// command changing either answers, and the lookups of saved connections.
#pragma once

#include "error/result.hpp"
#include "lib/app_state.hpp"
#include "lib/cmd_error.hpp"
#include "model/model.hpp"
#include "vault/manager.hpp"
#include "vault/vault.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qarn::app {

// The assistant's provider keys live in the vault under these ids; they are
// never listed as connection secrets.
inline constexpr const char* kAnthropicKeyId = "5141524e-a1a1-4000-8000-000000000001";
inline constexpr const char* kOpenAiKeyId = "5141524e-a1a1-4000-8000-000000000002";
bool is_reserved_secret_id(const Uuid& id);

struct VaultInfo {
    vault::VaultStatus status = vault::VaultStatus::Missing;
    std::optional<std::string> keystore_error;
};

struct TreePayload {
    std::vector<Folder> folders;
    std::vector<Connection> connections;
    std::vector<Uuid> saved_secrets;       // vault order, reserved ids left out
    std::vector<vault::KeyInfo> vault_keys; // empty unless unlocked
    VaultInfo vault;
};

// Takes the vault lock, then the store lock, and holds both while copying;
// the caller must hold neither. Never fails. Any thread.
TreePayload payload(AppState& state);
// Compact JSON: {"folders","connections","savedSecrets","vaultKeys","vault"}.
std::string payload_json(const TreePayload& p);
// The answer of every command that replies with the payload.
inline std::string payload_text(AppState& state) { return payload_json(payload(state)); }

// A copy of the connection with this id and protocol; "conn.notFound" both
// for an unknown id and for another protocol. Holds the store lock briefly.
Result<Connection> find_connection(AppState& state, const Uuid& id, Protocol expected);

} // namespace qarn::app
