// A live remote desktop and the connection sequence that makes it.
//
// connect() starts one thread for the desktop. That thread resolves and
// connects the TCP socket, hands it to FreeRDP, runs FreeRDP's connection
// sequence (negotiation, TLS, the public-key pin check, NLA with NTLM,
// finalisation), and then owns every FreeRDP object of the session until it
// ends: FreeRDP instances are not thread-safe, so other threads reach the
// session only through its command queue, which wakes the thread through a
// WinPR event.
//
// RdpSession is the cheap, copyable handle. Its calls queue a command and
// return at once; after the session has ended they are dropped silently.
// When the last handle is released the queue closes and the session ends as
// on close(). Closed is always the session's last event.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "events/session_handle.hpp"
#include "known_hosts/known_hosts.hpp"
#include "rdp/params.hpp"
#include "runtime/guarded.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <functional>
#include <variant>

namespace qarn::rdp {

namespace detail {
struct Start {};
struct Close {};
struct Resize {
    std::uint16_t width = 0, height = 0;
};
using Command = std::variant<Start, Close, Resize>;
} // namespace detail

class RdpSession final : public events::DesktopSession {
  public:
    explicit RdpSession(runtime::Sender<detail::Command> commands) : m_commands(std::move(commands)) {}

    // Queued; the display-control request that carries it comes with the
    // session loop's input handling, until then the size stays as negotiated.
    void resize(std::uint16_t width, std::uint16_t height) override;
    void close() override;
    // Lets the session run: until then it sends nothing (DesktopSize is its
    // first event) and a server-side end waits, so that Closed cannot come
    // before the session is registered. Call once, after registering.
    void start();

  private:
    runtime::Sender<detail::Command> m_commands;
};

using ConnectDone = std::function<void(Result<RdpSession>)>;

// Starts the desktop's thread and returns at once. `done` runs once on that
// thread: with the handle after the whole connection sequence succeeded, or
// with the first failure ("net.resolve", "net.connect", "rdp.negotiate",
// "rdp.tls", "rdp.noPublicKey", "rdp.certChanged", the pin store's errors,
// "rdp.login"; a stage that runs out of time fails with its own key). On
// failure the thread has released `events` before `done` runs. The pin
// notices "rdp.certTrusted" / "rdp.certReplaced" go to `events` during the
// sequence.
void connect(RdpParams params, Shared<KnownHosts> trust, runtime::Sender<events::SessionEvent> events,
             ConnectDone done, StageLimits limits = {});

// Desktop threads still running in this process (for tests and diagnostics).
int running_desktops();

} // namespace qarn::rdp
