// The connection store: the one owner of the tree and of its file. Every
// change is checked, applied in memory and then saved whole through
// write_atomic; when the save fails the change stays in memory and the next
// successful save writes it. No lock of its own: callers hold the store lock
// for a whole operation (file write included). Blocks on file I/O.
#pragma once

#include "error/result.hpp"
#include "model/model.hpp"

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

namespace qarn {

// What the latest change in memory touched, so that a caller who holds the
// tree as it was before can be sent the change alone: the ids of the folders
// and connections added or replaced (a connection whose jump host a removal
// cleared among them) and the ids removed, each in tree order. A merge may
// touch any record and says so with `whole`.
struct StoreChange {
    // Counts the changes made in memory since the store was opened: every
    // upsert, remove and merge that passed its checks, whether its save
    // then succeeded or not.
    std::uint64_t revision = 0;
    bool whole = false;
    std::vector<Uuid> folders;
    std::vector<Uuid> connections;
    std::vector<Uuid> removed;
};

class Store {
  public:
    explicit Store(std::filesystem::path path, Tree tree = {}) : m_path(std::move(path)), m_tree(std::move(tree)) {}

    // Loads the tree file; a missing file is an empty tree (not created yet).
    // Fails with "file.read" {path} or "file.parse" {path}, caused by the
    // system or reader error. A hand-edited file is not repaired.
    static Result<Store> open(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    const Tree& tree() const { return m_tree; }
    const Connection* connection(const Uuid& id) const { return m_tree.connection(id); }
    std::uint64_t revision() const { return m_change.revision; }
    const StoreChange& last_change() const { return m_change; }

    // Adds a folder or replaces the one with its id in place. Fails with
    // "store.parentMissing", "store.cycle" (nothing changed) or a save failure.
    Result<void> upsert_folder(Folder folder);
    // Checks in this order: "store.folderMissing"; a non-SSH connection loses
    // its jump host and tunnels; the tunnel keys; "serial.noPort" and
    // "serial.badOptions" (a serial connection gets port 0); the jump chain
    // keys. Then adds or replaces in place and saves.
    Result<void> upsert_connection(Connection conn);
    // Removes a connection, or a folder with every folder and connection
    // below it, clears jump hosts that pointed at removed connections, saves
    // (also when nothing matched) and returns the removed connection ids in
    // tree order.
    Result<std::vector<Uuid>> remove(const Uuid& id);
    // Adds or replaces every record of `incoming`, then repairs references:
    // unknown or cyclic folder parents, unknown folders and failing jump
    // chains become null. Fails only when saving fails.
    Result<void> merge(const Tree& incoming);
    // Writes the tree pretty-printed: "file.write" {path}, folder failures as text.
    Result<void> save() const;

    bool is_descendant_or_self(const Uuid& folder, const Uuid& ancestor) const {
        return m_tree.is_descendant_or_self(folder, ancestor);
    }

  private:
    // Starts the record of a new change (the revision moves on).
    StoreChange& begin_change(bool whole = false);
    void repair_references();
    // Clears the parent of the first folder (in list order) of every cycle.
    void cut_cycles(const std::unordered_map<Uuid, std::size_t>& folder_index);
    void cut_cycles_walking_each(const std::unordered_map<Uuid, std::size_t>& folder_index);

    std::filesystem::path m_path;
    Tree m_tree;
    StoreChange m_change;
};

} // namespace qarn
