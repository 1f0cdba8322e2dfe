#include "store/store.hpp"

#include "model/model_json.hpp"
#include "store/atomic_file.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace qarn {
namespace fs = std::filesystem;

namespace {

template <class T> void replace_or_append(std::vector<T>& list, T item) {
    for (auto& existing : list) {
        if (existing.id == item.id) {
            existing = std::move(item);
            return;
        }
    }
    list.push_back(std::move(item));
}

Result<void> check_serial(Connection& c) {
    if (text::trim(c.host).empty()) return UserError("serial.noPort");
    const SerialOptions& s = c.serial;
    if (s.baud_rate == 0 || s.data_bits < 5 || s.data_bits > 8 || s.stop_bits < 1 || s.stop_bits > 2)
        return UserError("serial.badOptions");
    c.port = 0;
    return ok();
}

// The index of the first record with each id, as the linear lookups find it.
template <class T> std::unordered_map<Uuid, std::size_t> first_index_by_id(const std::vector<T>& list) {
    std::unordered_map<Uuid, std::size_t> index;
    index.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        index.try_emplace(list[i].id, i);
    return index;
}

// replace_or_append for each incoming record in order, in one pass.
template <class T> void merge_records(std::vector<T>& list, const std::vector<T>& incoming) {
    auto index = first_index_by_id(list);
    for (const T& item : incoming) {
        auto [it, inserted] = index.try_emplace(item.id, list.size());
        if (inserted)
            list.push_back(item);
        else
            list[it->second] = item;
    }
}

// Whether Tree::jump_chain_of would succeed for connections[i], with ids
// looked up in `index` (the chain holds at most kMaxJumpHosts hosts).
bool jump_chain_holds(const std::vector<Connection>& connections, const std::unordered_map<Uuid, std::size_t>& index,
                      std::size_t i) {
    const Connection& target = connections[i];
    std::vector<Uuid> chain;
    const Connection* current = &target;
    while (current->jump_host_id) {
        const Uuid next_id = *current->jump_host_id;
        auto it = index.find(next_id);
        if (it == index.end()) return false;
        const Connection& next = connections[it->second];
        if (next_id == target.id || std::find(chain.begin(), chain.end(), next_id) != chain.end()) return false;
        if (next.protocol != Protocol::Ssh || chain.size() == kMaxJumpHosts) return false;
        chain.push_back(next_id);
        current = &next;
    }
    return true;
}

// The ids of the folders that is_descendant_or_self(folder, id) holds for,
// found downwards from `id` in one pass instead of a walk up from every
// folder (a restored backup may nest folders thousands deep). As in that
// walk, a folder is below when its id is `id`, or when the first folder with
// its id has a parent that is `id` or below. Only folders that exist are in
// the answer: on a hand-edited tree `id` may name no folder while others
// still point at it as their parent.
std::unordered_set<Uuid> folders_below(const std::vector<Folder>& folders, const Uuid& id) {
    std::unordered_map<Uuid, std::vector<Uuid>> children;
    std::unordered_set<Uuid> existing;
    for (const auto& f : folders)
        if (existing.insert(f.id).second && f.parent_id) children[*f.parent_id].push_back(f.id);
    std::unordered_set<Uuid> below;
    if (existing.count(id)) below.insert(id);
    std::vector<Uuid> todo{id};
    while (!todo.empty()) {
        const Uuid at = todo.back();
        todo.pop_back();
        if (auto it = children.find(at); it != children.end())
            for (const Uuid& child : it->second)
                if (below.insert(child).second) todo.push_back(child);
    }
    return below;
}

} // namespace

Result<Store> Store::open(fs::path path) {
    auto bytes = TRY(read_file_if_exists(path));
    if (!bytes) return Store(std::move(path));
    auto tree =
        parse_tree(*bytes).code_with("file.parse", [&](UserError e) { return std::move(e).with("path", path); });
    if (!tree.ok()) return std::move(tree).take_error();
    return Store(std::move(path), std::move(tree).take());
}

Result<void> Store::upsert_folder(Folder folder) {
    if (folder.parent_id) {
        if (!m_tree.folder(*folder.parent_id)) return UserError("store.parentMissing");
        if (m_tree.walk_up_meets(*folder.parent_id, folder.id)) return UserError("store.cycle");
    }
    begin_change().folders.push_back(folder.id);
    replace_or_append(m_tree.folders, std::move(folder));
    return save();
}

Result<void> Store::upsert_connection(Connection conn) {
    if (conn.folder_id && !m_tree.folder(*conn.folder_id)) return UserError("store.folderMissing");
    if (conn.protocol != Protocol::Ssh) {
        conn.jump_host_id.reset();
        conn.tunnels.clear();
    }
    TRY(tunnel::validate(conn.tunnels));
    if (conn.protocol == Protocol::Serial) TRY(check_serial(conn));
    // The chain is walked with the new record in place of the stored one.
    TRY(m_tree.jump_chain_of(conn));
    begin_change().connections.push_back(conn.id);
    replace_or_append(m_tree.connections, std::move(conn));
    return save();
}

Result<std::vector<Uuid>> Store::remove(const Uuid& id) {
    const std::unordered_set<Uuid> gone_folders = folders_below(m_tree.folders, id);
    std::vector<Uuid> removed;
    std::unordered_set<Uuid> gone_connections;
    for (const auto& c : m_tree.connections) {
        if (c.id == id || (c.folder_id && gone_folders.count(*c.folder_id))) {
            removed.push_back(c.id);
            gone_connections.insert(c.id);
        }
    }
    StoreChange& change = begin_change();
    std::unordered_set<Uuid> listed;
    for (const auto& f : m_tree.folders)
        if (gone_folders.count(f.id) && listed.insert(f.id).second) change.removed.push_back(f.id);
    change.removed.insert(change.removed.end(), removed.begin(), removed.end());
    std::erase_if(m_tree.folders, [&](const Folder& f) { return gone_folders.count(f.id) > 0; });
    std::erase_if(m_tree.connections, [&](const Connection& c) { return gone_connections.count(c.id) > 0; });
    for (auto& c : m_tree.connections) {
        if (c.jump_host_id && gone_connections.count(*c.jump_host_id)) {
            c.jump_host_id.reset();
            change.connections.push_back(c.id);
        }
    }
    TRY(save());
    return removed;
}

Result<void> Store::merge(const Tree& incoming) {
    begin_change(true);
    merge_records(m_tree.folders, incoming.folders);
    merge_records(m_tree.connections, incoming.connections);
    repair_references();
    return save();
}

void Store::repair_references() {
    // Every step below visits each record a bounded number of times, with
    // ids looked up in hash maps: a restored backup or an import may bring
    // many thousands of folders, nested thousands deep.
    const auto folder_index = first_index_by_id(m_tree.folders);
    if (folder_index.size() != m_tree.folders.size()) {
        // A hand-edited file may repeat an id, and a walk then means "meets
        // this id": walk each folder as written, with the lookups hashed.
        cut_cycles_walking_each(folder_index);
    } else {
        cut_cycles(folder_index);
    }
    for (auto& f : m_tree.folders)
        if (f.parent_id && !folder_index.count(*f.parent_id)) f.parent_id.reset();
    for (auto& c : m_tree.connections)
        if (c.folder_id && !folder_index.count(*c.folder_id)) c.folder_id.reset();
    // Collect every failing chain before clearing any, so a connection whose
    // chain fails only further out loses its jump host too.
    const auto connection_index = first_index_by_id(m_tree.connections);
    std::vector<std::size_t> broken;
    for (std::size_t i = 0; i < m_tree.connections.size(); ++i)
        if (m_tree.connections[i].jump_host_id && !jump_chain_holds(m_tree.connections, connection_index, i))
            broken.push_back(i);
    for (std::size_t i : broken)
        m_tree.connections[i].jump_host_id.reset();
}

void Store::cut_cycles(const std::unordered_map<Uuid, std::size_t>& folder_index) {
    // Walking up from a folder in list order and cutting the folder whose
    // walk returns to itself is the same as cutting, in each cycle of
    // parents, the member that comes first in the list: a cut only removes
    // an edge, so it never makes a new cycle, and the first member of a
    // cycle is reached while its cycle is still whole. Each folder is walked
    // once (state: 0 new, 1 on the current walk, 2 done).
    std::vector<std::uint8_t> state(m_tree.folders.size(), 0);
    std::vector<std::size_t> walk;
    auto parent_of = [&](std::size_t i) -> std::optional<std::size_t> {
        const auto& parent = m_tree.folders[i].parent_id;
        if (!parent) return std::nullopt;
        auto it = folder_index.find(*parent);
        if (it == folder_index.end()) return std::nullopt;
        return it->second;
    };
    for (std::size_t start = 0; start < m_tree.folders.size(); ++start) {
        walk.clear();
        std::optional<std::size_t> at = start;
        while (at && state[*at] == 0) {
            state[*at] = 1;
            walk.push_back(*at);
            at = parent_of(*at);
        }
        if (at && state[*at] == 1) { // the walk closed a cycle: it runs from *at to the walk's end
            const auto from = std::find(walk.begin(), walk.end(), *at);
            m_tree.folders[*std::min_element(from, walk.end())].parent_id.reset();
        }
        for (std::size_t i : walk)
            state[i] = 2;
    }
}

void Store::cut_cycles_walking_each(const std::unordered_map<Uuid, std::size_t>& folder_index) {
    for (auto& f : m_tree.folders) {
        if (!f.parent_id) continue;
        std::unordered_set<Uuid> visited;
        for (Uuid current = *f.parent_id;;) {
            if (current == f.id) {
                f.parent_id.reset();
                break;
            }
            auto it = folder_index.find(current);
            if (!visited.insert(current).second || it == folder_index.end()) break;
            const auto& parent = m_tree.folders[it->second].parent_id;
            if (!parent) break;
            current = *parent;
        }
    }
}

StoreChange& Store::begin_change(bool whole) {
    m_change = StoreChange{m_change.revision + 1, whole, {}, {}, {}};
    return m_change;
}

Result<void> Store::save() const { return write_atomic(m_path, dump_tree_pretty(m_tree)); }

} // namespace qarn
