// The tree payload: the whole picture of the tree and the vault that every
// command changing either answers, and the lookups of saved connections.
#pragma once

#include "error/result.hpp"
#include "lib/app_state.hpp"
#include "lib/cmd_error.hpp"
#include "model/model.hpp"
#include "vault/manager.hpp"
#include "vault/vault.hpp"

#include <cstdint>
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
    std::vector<Uuid> saved_secrets;        // vault order, reserved ids left out
    std::vector<vault::KeyInfo> vault_keys; // empty unless unlocked
    VaultInfo vault;
    std::uint64_t revision = 0; // the store's (StoreChange::revision)
};

// Takes the vault lock, then the store lock, and holds both while copying;
// the caller must hold neither. Never fails. Any thread.
TreePayload payload(AppState& state);
// Compact JSON: {"folders","connections","savedSecrets","vaultKeys","vault","revision"}.
std::string payload_json(const TreePayload& p);
// The answer of every command that replies with the payload.
inline std::string payload_text(AppState& state) { return payload_json(payload(state)); }

// The records one tree command changed, copied right after its store step,
// to answer a page that holds the tree as it was before.
struct TreeDelta {
    std::uint64_t revision = 0; // after the change
    std::vector<Folder> folders;
    std::vector<Connection> connections;
    std::vector<Uuid> removed;
};
// The store's latest change as a delta when it is the one change made after
// revision `since` (what the page holds); nothing otherwise, and for a merge.
// The caller holds the store lock.
std::optional<TreeDelta> delta_after(const Store& store, std::optional<std::uint64_t> since);
// Compact JSON {"revision","change":{"folders","connections","removed",
// "savedSecrets"}}, where savedSecrets lists the ids among the delta's
// connections and removed ids that the vault holds a secret for (none while
// it is locked). Takes the vault lock; the caller holds neither lock.
std::string change_text(AppState& state, const TreeDelta& delta);
// The answer of a tree command: the change when there is a delta, else the payload.
inline std::string tree_answer(AppState& state, const std::optional<TreeDelta>& delta) {
    return delta ? change_text(state, *delta) : payload_text(state);
}

// A copy of the connection with this id and protocol; "conn.notFound" both
// for an unknown id and for another protocol. Holds the store lock briefly.
Result<Connection> find_connection(AppState& state, const Uuid& id, Protocol expected);

} // namespace qarn::app
