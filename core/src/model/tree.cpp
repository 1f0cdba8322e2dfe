/*
 * Looks up records by id in the two lists of the tree and follows the links between them.
 * Connections link to jump hosts and folders to parents, both by id, so each step of a walk is a
 * fresh scan of a list. Links may dangle or form a cycle, and every walk has its own way to stop.
 */
#include "model/model.hpp"

#include <algorithm>
#include <unordered_set>

namespace qarn {

const Connection* Tree::connection(const Uuid& id) const {
    for (const auto& c : connections)
        if (c.id == id) return &c;
    return nullptr;
}

// The cast is sound because this overload runs only on a non-const tree. The pointer goes stale
// once the vector reallocates.
Connection* Tree::connection(const Uuid& id) { return const_cast<Connection*>(std::as_const(*this).connection(id)); }

const Folder* Tree::folder(const Uuid& id) const {
    for (const auto& f : folders)
        if (f.id == id) return &f;
    return nullptr;
}

Folder* Tree::folder(const Uuid& id) { return const_cast<Folder*>(std::as_const(*this).folder(id)); }

Result<std::vector<Connection>> Tree::jump_chain(const Uuid& id) const {
    const Connection* target = connection(id);
    if (!target) return UserError("conn.notFound");
    return jump_chain_of(*target);
}

Result<std::vector<Connection>> Tree::jump_chain_of(const Connection& target) const {
    std::vector<Connection> chain;
    const Connection* current = &target;
    // The chain holds at most kMaxJumpHosts hosts, so the walk is bounded
    // even in a hand-edited file whose jump hosts form a cycle.
    while (current->jump_host_id) {
        const Uuid next_id = *current->jump_host_id;
        const Connection* next = next_id == target.id ? &target : connection(next_id);
        // Names the connection that holds the dangling id, as the missing host has no record to
        // take a name from.
        if (!next) return UserError("conn.jumpMissing").with("name", current->name);
        bool seen = next_id == target.id ||
                    std::any_of(chain.begin(), chain.end(), [&](const Connection& c) { return c.id == next_id; });
        if (seen) return UserError("conn.jumpLoop").with("name", next->name);
        if (next->protocol != Protocol::Ssh) return UserError("conn.jumpNotSsh").with("name", next->name);
        // Tested before the push: five hosts pass, and a sixth fails.
        if (chain.size() == kMaxJumpHosts) return UserError("conn.jumpTooDeep").with("max", kMaxJumpHosts);
        chain.push_back(*next);
        current = next;
    }
    // For A behind B behind C the walk collects B, C; dialling needs C, B.
    std::reverse(chain.begin(), chain.end());
    return chain;
}

bool Tree::is_descendant_or_self(const Uuid& folder_id, const Uuid& ancestor) const {
    std::unordered_set<Uuid> visited;
    Uuid current = folder_id;
    for (;;) {
        if (current == ancestor) return true;
        if (folders.empty() || !visited.insert(current).second) return false;
        const Folder* f = folder(current);
        if (!f || !f->parent_id) return false;
        current = *f->parent_id;
    }
}

bool Tree::walk_up_meets(const Uuid& start, const Uuid& id) const {
    std::unordered_set<Uuid> visited;
    Uuid current = start;
    for (;;) {
        if (current == id) return true;
        if (!visited.insert(current).second) return false;
        const Folder* f = folder(current);
        if (!f || !f->parent_id) return false;
        current = *f->parent_id;
    }
}

} // namespace qarn
