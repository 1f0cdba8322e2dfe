// The shared application state and the registry of live SSH and remote
// desktop sessions.
//
// Lock order: the forwarder takes `sessions`, releases it, then takes
// `metas`; the two are never held together. A session handle's methods and
// destructor only queue work for the session and never take these locks.
#pragma once

#include "events/session_handle.hpp"
#include "known_hosts/known_hosts.hpp"
#include "model/model.hpp"
#include "runtime/guarded.hpp"
#include "store/store.hpp"
#include "text/uuid.hpp"
#include "vault/manager.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qarn::app {

// A live session in the registry: an SSH terminal or a remote desktop.
// Dropping the last copy of a handle closes the session's command queue.
class Session {
public:
    enum class Kind { Ssh, Rdp, Opening };

    static Session ssh(std::shared_ptr<events::TerminalSession> handle);
    static Session rdp(std::shared_ptr<events::DesktopSession> handle);
    // What answers a connecting session that asked the user for its
    // secret; it ignores an answer the session is not waiting for.
    using SecretAnswer = std::function<void(Secret, vault::Remember)>;

    // A session still connecting, registered under its id so that a close
    // can give the attempt up: close() runs `give_up`, and give_secret()
    // runs `answer` when there is one. It has no terminal and no desktop,
    // so input, resizes and the assistant pass it by.
    static Session opening(std::function<void()> give_up, SecretAnswer answer = {});

    Kind kind() const { return m_kind; }
    // The SSH terminal, or null for a remote desktop.
    events::TerminalSession* terminal() const { return m_terminal.get(); }
    // The remote desktop, or null for an SSH terminal.
    events::DesktopSession* desktop() const { return m_desktop.get(); }
    // Shared copies of the handles, for work that outlives the registry lock.
    std::shared_ptr<events::TerminalSession> terminal_handle() const { return m_terminal; }
    std::shared_ptr<events::DesktopSession> desktop_handle() const { return m_desktop; }
    // Asks the session to end (it then reports Closed). Returns at once.
    void close() const;
    // Hands a connecting session the secret it asked for; nothing for any
    // other session. Returns at once.
    void give_secret(Secret secret, vault::Remember remember) const;

private:
    Kind m_kind = Kind::Ssh;
    std::shared_ptr<events::TerminalSession> m_terminal;
    std::shared_ptr<events::DesktopSession> m_desktop;
    std::function<void()> m_give_up;
    SecretAnswer m_answer;
};

// What the assistant knows of a live session.
struct SessionMeta {
    std::string name; // the connection's name
    std::string host; // the connection's host, without the port
    float scale = 1.0f;
    Protocol protocol = Protocol::Ssh;
};

using SessionMap = std::unordered_map<Uuid, Session>;
using MetaMap = std::unordered_map<Uuid, SessionMeta>;

// Each field behind its own lock. Lock orders: backup takes store, then
// known_hosts, then vault; restore takes vault, then store, then
// known_hosts; the tree payload holds vault and then store together.
struct AppState {
    AppState(Store store_, KnownHosts known_hosts_, KnownHosts rdp_trust_, vault::VaultManager vault_)
        : store(std::move(store_)),
          vault(std::move(vault_)),
          known_hosts(make_shared_guarded<KnownHosts>(std::move(known_hosts_))),
          rdp_trust(make_shared_guarded<KnownHosts>(std::move(rdp_trust_))) {}

    Guarded<Store> store;             // the connection tree and "connections.json"
    Guarded<vault::VaultManager> vault; // the process's one vault, "vault.bin"
    Shared<KnownHosts> known_hosts;   // trusted SSH host keys, "known_hosts.json"
    Shared<KnownHosts> rdp_trust;     // pinned RDP certificates, "rdp_trust.json"
    Shared<SessionMap> sessions = make_shared_guarded<SessionMap>();
    Shared<MetaMap> metas = make_shared_guarded<MetaMap>();

    // The secret the vault holds for this connection, or nothing when there
    // is none or the vault is not open. Takes the vault lock briefly; the
    // caller must not hold it. Never fails.
    std::optional<Secret> saved_secret(const Uuid& id);
};

// Queues the text to the live SSH session `id`; an unknown id or a remote
// desktop is ignored. Holds the registry lock while queueing. Never fails.
void ssh_write(Guarded<SessionMap>& sessions, const Uuid& id, std::string_view data);
// Queues a terminal size change likewise.
void ssh_resize(Guarded<SessionMap>& sessions, const Uuid& id, std::uint32_t cols, std::uint32_t rows);
// Queues input records, a desktop size request or the local clipboard text
// to the remote desktop `id`; an unknown id or an SSH session is ignored.
// Hold the registry lock only while queueing. Never fail.
void rdp_input(Guarded<SessionMap>& sessions, const Uuid& id, std::vector<rdp::RdpInput> inputs);
void rdp_resize(Guarded<SessionMap>& sessions, const Uuid& id, std::uint16_t width, std::uint16_t height);
void rdp_clipboard(Guarded<SessionMap>& sessions, const Uuid& id, std::string text);
// Removes the session from the registry and closes it; an unknown id is ignored.
void session_close(Guarded<SessionMap>& sessions, const Uuid& id);
// Hands the connecting session `id` the secret it asked the user for;
// an id that names no such session is ignored. Never fails.
void ssh_secret(Guarded<SessionMap>& sessions, const Uuid& id, Secret secret, vault::Remember remember);

} // namespace qarn::app
