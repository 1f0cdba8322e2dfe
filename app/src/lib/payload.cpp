/*
 * Answers the page's tree commands from the store and the vault, in two stages: the state is
 * copied out under the locks, and most of the JSON text is made after they are released. A command
 * that changed something asks delta_after for the one change the page lacks. With a delta,
 * change_text writes the short answer, and without one payload and payload_json write the full
 * picture. Both answers carry the store's revision, which the page sends back as `since` the next
 * time.
 */
#include "lib/payload.hpp"

#include "model/model_json.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace qarn::app {

// Compares text, so the two constants must be spelled exactly as Uuid::str() prints an id, letter
// case included.
bool is_reserved_secret_id(const Uuid& id) {
    const std::string text = id.str();
    return text == kAnthropicKeyId || text == kOpenAiKeyId;
}

TreePayload payload(AppState& state) {
    TreePayload p;
    // Code that needs both locks must take them in this order too; the reverse order on another
    // thread could deadlock with this one.
    auto vault = lock(state.vault);
    auto store = lock(state.store);
    p.folders = store->tree().folders;
    p.connections = store->tree().connections;
    for (const Uuid& id : vault->ids())
        if (!is_reserved_secret_id(id)) p.saved_secrets.push_back(id);
    // Key details need the unlocked vault, while the ids above are read whatever its status is.
    if (auto open = vault->unlocked()) p.vault_keys = (*open)->keys();
    p.vault.status = vault->status();
    if (const std::string* reason = vault->keystore_error()) p.vault.keystore_error = *reason;
    p.revision = store->revision();
    return p;
}

// Written straight into the text: with tens of thousands of connections,
// building the answer as a document first cost more than sending it.
std::string payload_json(const TreePayload& p) {
    json::Json keys = json::Json::array();
    for (const auto& k : p.vault_keys)
        keys.push_back(vault::key_info_json(k));
    json::Json info = json::Json::object();
    info["status"] = std::string(vault::status_name(p.vault.status));
    // The member is written as null when there is no error, so the page finds the key in each
    // answer.
    info["keystoreError"] = p.vault.keystore_error ? json::Json(*p.vault.keystore_error) : json::Json(nullptr);
    std::string text;
    // An estimate that avoids regrowing the text. Ten folders, 100 connections and 20 secrets
    // reserve 1600 + 48000 + 800 + 256 = 50656 bytes; a low guess costs only a reallocation.
    text.reserve(160 * p.folders.size() + 480 * p.connections.size() + 40 * p.saved_secrets.size() + 256);
    json::Out out(text, json::Out::Style::Compact);
    out.begin_object();
    out.key("folders");
    write_folders(out, p.folders);
    out.key("connections");
    write_connections(out, p.connections);
    out.key("savedSecrets");
    out.begin_array();
    for (const Uuid& id : p.saved_secrets)
        out.string(id.str());
    out.end_array();
    out.key("vaultKeys");
    // raw() gets text that is already JSON, here a whole array, so it must not be quoted again.
    out.raw(json::dump_compact(keys));
    out.key("vault");
    out.raw(json::dump_compact(info));
    out.member("revision", p.revision);
    out.end_object();
    return text;
}

namespace {

// The first record of each id in `ids`, in list order. A few ids are looked
// up one by one; many in one pass over the list.
template <class T> std::vector<T> records_of(const std::vector<T>& list, const std::vector<Uuid>& ids) {
    std::vector<T> out;
    if (ids.size() <= 8) {
        for (const Uuid& id : ids) {
            auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
            // An id without a record in this list is skipped.
            if (it != list.end()) out.push_back(*it);
        }
        return out;
    }
    std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    // erase() returns 1 the first time an id is met and 0 after that, so a second record with the
    // same id is not copied.
    for (const T& r : list)
        if (wanted.erase(r.id)) out.push_back(r);
    return out;
}

} // namespace

std::optional<TreeDelta> delta_after(const Store& store, std::optional<std::uint64_t> since) {
    const StoreChange& change = store.last_change();
    // With `since` 41, only a last change of revision 42 qualifies; at 43 the page has missed a
    // step that is no longer at hand, and it gets the full payload.
    if (!since || change.whole || change.revision != *since + 1) return std::nullopt;
    TreeDelta d;
    d.revision = change.revision;
    d.folders = records_of(store.tree().folders, change.folders);
    d.connections = records_of(store.tree().connections, change.connections);
    d.removed = change.removed;
    return d;
}

std::string change_text(AppState& state, const TreeDelta& d) {
    json::Json secrets = json::Json::array();
    {
        auto vault = lock(state.vault);
        if (auto open = vault->unlocked()) {
            // A reference into the open vault, valid only while the lock of this block is held.
            const auto& held = (*open)->secrets();
            auto note = [&](const Uuid& id) {
                if (held.count(id) && !is_reserved_secret_id(id)) secrets.push_back(id.str());
            };
            for (const Connection& c : d.connections)
                note(c.id);
            for (const Uuid& id : d.removed)
                note(id);
        }
    }
    json::Json removed = json::Json::array();
    for (const Uuid& id : d.removed)
        removed.push_back(id.str());
    json::Json change = json::Json::object();
    change["folders"] = folders_json(d.folders);
    change["connections"] = connections_json(d.connections);
    change["removed"] = std::move(removed);
    change["savedSecrets"] = std::move(secrets);
    json::Json out = json::Json::object();
    out["revision"] = d.revision;
    out["change"] = std::move(change);
    return json::dump_compact(out);
}

Result<Connection> find_connection(AppState& state, const Uuid& id, Protocol expected) {
    std::optional<Connection> found;
    {
        auto store = lock(state.store);
        // The pointer leads into the store's own data, so the record is copied before the lock
        // goes.
        if (const Connection* c = store->connection(id)) found = *c;
    }
    if (!found || found->protocol != expected) return UserError("conn.notFound");
    return std::move(*found);
}

} // namespace qarn::app
