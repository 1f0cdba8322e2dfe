/*
 * Routes calls addressed by session id to the live session behind that id. A Session is a tagged
 * holder: each factory fills only the members of its own kind and leaves the others empty, so an
 * operation tests the member it needs and does nothing when it is missing. Input and resize calls
 * look the session up and queue under the registry lock, whereas closing a session or answering
 * its secret prompt first moves or copies it out, releases the lock and only then calls it.
 */
#include "lib/app_state.hpp"

#include "lib/cmd_error.hpp"

#include <optional>

namespace qarn::app {

Session Session::ssh(std::shared_ptr<events::TerminalSession> handle) {
    Session s;
    s.m_kind = Kind::Ssh;
    s.m_terminal = std::move(handle);
    return s;
}

Session Session::rdp(std::shared_ptr<events::DesktopSession> handle) {
    Session s;
    s.m_kind = Kind::Rdp;
    s.m_desktop = std::move(handle);
    return s;
}

Session Session::opening(std::function<void()> give_up, SecretAnswer answer) {
    Session s;
    s.m_kind = Kind::Opening;
    s.m_give_up = std::move(give_up);
    s.m_answer = std::move(answer);
    return s;
}

void Session::give_secret(Secret secret, vault::Remember remember) const {
    if (m_answer) m_answer(std::move(secret), remember);
}

void Session::close() const {
    if (m_terminal) m_terminal->close();
    if (m_desktop) m_desktop->close();
    if (m_give_up) m_give_up();
}

namespace {

// Null covers both an unknown id and a session of another kind. The pointer is borrowed from the
// map's entry, so the caller must keep the registry lock until it is done with it.
events::TerminalSession* find_terminal(SessionMap& map, const Uuid& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second.terminal();
}

events::DesktopSession* find_desktop(SessionMap& map, const Uuid& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second.desktop();
}

} // namespace

void rdp_input(Guarded<SessionMap>& sessions, const Uuid& id, std::vector<rdp::RdpInput> inputs) {
    auto map = lock(sessions);
    if (auto* d = find_desktop(*map, id)) d->input(std::move(inputs));
}

void rdp_resize(Guarded<SessionMap>& sessions, const Uuid& id, std::uint16_t width, std::uint16_t height) {
    auto map = lock(sessions);
    if (auto* d = find_desktop(*map, id)) d->resize(width, height);
}

void rdp_clipboard(Guarded<SessionMap>& sessions, const Uuid& id, std::string text) {
    auto map = lock(sessions);
    if (auto* d = find_desktop(*map, id)) d->set_clipboard(std::move(text));
}

// The guard is a temporary that lives to the end of the return expression, so the vault stays
// locked until the result is built.
std::optional<Secret> AppState::saved_secret(const Uuid& id) { return lock(vault)->get(id); }

void ssh_write(Guarded<SessionMap>& sessions, const Uuid& id, std::string_view data) {
    auto map = lock(sessions);
    if (auto* t = find_terminal(*map, id)) t->write(data);
}

void ssh_resize(Guarded<SessionMap>& sessions, const Uuid& id, std::uint32_t cols, std::uint32_t rows) {
    auto map = lock(sessions);
    if (auto* t = find_terminal(*map, id)) t->resize(cols, rows);
}

void session_close(Guarded<SessionMap>& sessions, const Uuid& id) {
    std::optional<Session> removed;
    {
        auto map = lock(sessions);
        auto it = map->find(id);
        if (it == map->end()) return;
        // Moved out before the erase, so the handle outlives its map entry; a second close of the
        // same id finds nothing and returns.
        removed = std::move(it->second);
        map->erase(it);
    }
    // Closed outside the lock: the session answers with Closed on its queue,
    // and its forwarder then takes this lock to finish.
    removed->close();
}

void ssh_secret(Guarded<SessionMap>& sessions, const Uuid& id, Secret secret, vault::Remember remember) {
    std::optional<Session> opening;
    {
        auto map = lock(sessions);
        auto it = map->find(id);
        if (it == map->end() || it->second.kind() != Session::Kind::Opening) return;
        // Copied rather than moved: the entry stays registered, so a later close can still give
        // the attempt up.
        opening = it->second;
    }
    // Outside the lock, as a close: the answer takes locks of its own.
    opening->give_secret(std::move(secret), remember);
}

} // namespace qarn::app
