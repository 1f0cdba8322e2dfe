#include "store/store.hpp"

#include "model/model_json.hpp"
#include "store/atomic_file.hpp"
#include "text/unicode.hpp"

#include <algorithm>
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
    Tree next = m_tree;
    const Uuid id = conn.id;
    replace_or_append(next.connections, std::move(conn));
    TRY(next.jump_chain(id));
    m_tree = std::move(next);
    return save();
}

Result<std::vector<Uuid>> Store::remove(const Uuid& id) {
    std::unordered_set<Uuid> gone_folders;
    for (const auto& f : m_tree.folders)
        if (m_tree.is_descendant_or_self(f.id, id)) gone_folders.insert(f.id);
    std::vector<Uuid> removed;
    std::unordered_set<Uuid> gone_connections;
    for (const auto& c : m_tree.connections) {
        if (c.id == id || (c.folder_id && gone_folders.count(*c.folder_id))) {
            removed.push_back(c.id);
            gone_connections.insert(c.id);
        }
    }
    std::erase_if(m_tree.folders, [&](const Folder& f) { return gone_folders.count(f.id) > 0; });
    std::erase_if(m_tree.connections, [&](const Connection& c) { return gone_connections.count(c.id) > 0; });
    for (auto& c : m_tree.connections)
        if (c.jump_host_id && gone_connections.count(*c.jump_host_id)) c.jump_host_id.reset();
    TRY(save());
    return removed;
}

Result<void> Store::merge(const Tree& incoming) {
    for (const auto& f : incoming.folders)
        replace_or_append(m_tree.folders, f);
    for (const auto& c : incoming.connections)
        replace_or_append(m_tree.connections, c);
    repair_references();
    return save();
}

void Store::repair_references() {
    std::unordered_set<Uuid> folder_ids;
    for (const auto& f : m_tree.folders)
        folder_ids.insert(f.id);
    // One folder at a time, each repair visible to the next: in a cycle the
    // first folder in list order loses its parent and the others keep theirs.
    for (auto& f : m_tree.folders) {
        if (!f.parent_id) continue;
        if (!folder_ids.count(*f.parent_id) || m_tree.walk_up_meets(*f.parent_id, f.id)) f.parent_id.reset();
    }
    for (auto& c : m_tree.connections)
        if (c.folder_id && !folder_ids.count(*c.folder_id)) c.folder_id.reset();
    // Collect every failing chain before clearing any, so a connection whose
    // chain fails only further out loses its jump host too.
    std::vector<std::size_t> broken;
    for (std::size_t i = 0; i < m_tree.connections.size(); ++i) {
        const Connection& c = m_tree.connections[i];
        if (c.jump_host_id && !m_tree.jump_chain_of(c).ok()) broken.push_back(i);
    }
    for (std::size_t i : broken)
        m_tree.connections[i].jump_host_id.reset();
}

Result<void> Store::save() const { return write_atomic(m_path, dump_tree_pretty(m_tree)); }

} // namespace qarn
