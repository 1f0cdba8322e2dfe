// The tunnels of one SSH session, run on the session's worker thread beside
// the shell: a loopback listener per local rule, and per accepted connection
// one direct-tcpip channel with a bounded byte copy both ways. Everything is
// non-blocking and stepped by the worker's poll loop, which also waits on
// the listeners' and the connections' sockets (WorkerService::wants).
#pragma once

#include "ssh/service.hpp"
#include "tunnel/status.hpp"

#include <memory>
#include <vector>

namespace qarn::tunnel {

// Bytes held per direction of a forwarded connection. A side that stops
// reading stops the copy toward it: the channel's data then stays in libssh,
// whose window closes, so the server stops sending.
inline constexpr std::size_t kCopyBuffer = 8 * 1024;
// How long a listener waits after a failed accept before trying again.
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

// Publishes the first list (every rule "starting") and binds the listeners
// at once; null for an empty list (no hub, no event). The worker steps the
// service until the session ends; its end closes every listener and every
// forwarded connection. `target` is the last hop's libssh session.
std::shared_ptr<ssh::WorkerService> start(ssh_session_struct* target, const std::vector<Tunnel>& tunnels,
                                          Hub::EventSender events);

} // namespace qarn::tunnel
