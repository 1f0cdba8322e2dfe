#include "lib/payload.hpp"

#include "model/model_json.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {

bool is_reserved_secret_id(const Uuid& id) {
    const std::string text = id.str();
    return text == kAnthropicKeyId || text == kOpenAiKeyId;
}

TreePayload payload(AppState& state) {
    TreePayload p;
    auto vault = lock(state.vault);
    auto store = lock(state.store);
    p.folders = store->tree().folders;
    p.connections = store->tree().connections;
    for (const Uuid& id : vault->ids())
        if (!is_reserved_secret_id(id)) p.saved_secrets.push_back(id);
    if (auto open = vault->unlocked()) p.vault_keys = (*open)->keys();
    p.vault.status = vault->status();
    if (const std::string* reason = vault->keystore_error()) p.vault.keystore_error = *reason;
    return p;
}

std::string payload_json(const TreePayload& p) {
    json::Json secrets = json::Json::array();
    for (const Uuid& id : p.saved_secrets) secrets.push_back(id.str());
    json::Json keys = json::Json::array();
    for (const auto& k : p.vault_keys) keys.push_back(vault::key_info_json(k));
    json::Json info = json::Json::object();
    info["status"] = std::string(vault::status_name(p.vault.status));
    info["keystoreError"] = p.vault.keystore_error ? json::Json(*p.vault.keystore_error) : json::Json(nullptr);
    json::Json out = json::Json::object();
    out["folders"] = folders_json(p.folders);
    out["connections"] = connections_json(p.connections);
    out["savedSecrets"] = std::move(secrets);
    out["vaultKeys"] = std::move(keys);
    out["vault"] = std::move(info);
    return json::dump_compact(out);
}

Result<Connection> find_connection(AppState& state, const Uuid& id, Protocol expected) {
    std::optional<Connection> found;
    {
        auto store = lock(state.store);
        if (const Connection* c = store->connection(id)) found = *c;
    }
    if (!found || found->protocol != expected) return UserError("conn.notFound");
    return std::move(*found);
}

} // namespace qarn::app
