// The tunnels of one SSH session, run on the session's worker thread beside
// the shell: a loopback listener per local and per dynamic (SOCKS5) rule,
// one tcpip-forward request per remote rule, and per forwarded connection
// a channel with a bounded byte copy both ways. Everything is non-blocking
// and stepped by the worker's poll loop, which also waits on the
// listeners' and the connections' sockets (WorkerService::wants).
#pragma once

#include "ssh/service.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/status.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace qarn::tunnel {

// How long a listener waits after a failed accept before trying again.
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

// Publishes the first list (every rule "starting"), binds the listeners at
// once and sends the remote forward requests one at a time (libssh keeps one
// global request state per connection); null for an empty list (no hub, no
// event). `target` is the last hop's libssh session and `remote` its map of
// granted remote forwards, which the runner fills and whose accepted
// channels it serves while it runs, within `limits`. The worker steps the service until the
// session ends; its end closes every listener and every forwarded
// connection.
std::shared_ptr<ssh::WorkerService> start(ssh_session_struct* target, const std::vector<Tunnel>& tunnels,
                                          std::shared_ptr<RemoteMap> remote, Hub::EventSender events,
                                          TunnelLimits limits = {});

} // namespace qarn::tunnel
