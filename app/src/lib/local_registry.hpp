// The registry of one kind of self-owned session (local shells, serial
// lines): a map from session id to session behind one lock, shared by the
// module's state, each open command and each forwarder.
//
// An id is reserved (present with no session yet) before the session's
// reader and forwarder start; the open command then fills it in. A session
// that ended at once, or whose page went away, was removed by its
// forwarder in between; fill() then drops the new session instead of
// leaving an entry that nothing would ever remove. Sessions are dropped
// while the lock is held (dropping only signals and queues). A poisoned
// lock is used as it is.
#pragma once

#include "lib/cmd_error.hpp"
#include "runtime/guarded.hpp"
#include "text/uuid.hpp"

#include <memory>
#include <unordered_map>

namespace qarn::app {

template <class S>
class SessionRegistry {
public:
    using Map = std::unordered_map<Uuid, std::unique_ptr<S>>;

    void reserve(const Uuid& id) { lock(*m_map)->insert_or_assign(id, nullptr); }
    // True when the session went in; false (session dropped) when the id
    // was removed meanwhile.
    bool fill(const Uuid& id, std::unique_ptr<S> session) {
        auto map = lock(*m_map);
        auto it = map->find(id);
        if (it == map->end()) return false; // `session` is dropped under the lock
        it->second = std::move(session);
        return true;
    }
    void remove(const Uuid& id) {
        auto map = lock(*m_map);
        map->erase(id);
    }
    // Runs fn on the live session under the lock; nothing for an unknown
    // or reserved id.
    template <class F>
    void with(const Uuid& id, F&& fn) {
        auto map = lock(*m_map);
        auto it = map->find(id);
        if (it != map->end() && it->second) fn(*it->second);
    }
    bool contains(const Uuid& id) { return lock(*m_map)->contains(id); }
    std::size_t size() { return lock(*m_map)->size(); }

private:
    Shared<Map> m_map = make_shared_guarded<Map>();
};

} // namespace qarn::app
