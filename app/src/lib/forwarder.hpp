// The forwarder of one SSH or remote-desktop session: carries its events,
// encoded as frames, to the page's channel, and removes the session from
// the registries when it ends.
#pragma once

#include "events/session_event.hpp"
#include "lib/app_state.hpp"
#include "runtime/output_gate.hpp"
#include "runtime/queue.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <memory>

namespace qarn::app {

struct ForwarderEnd;

// What pump_events gives the open command: the sending side of the
// session's queue and the registration of the session.
class Pump {
public:
    Pump(Uuid id, runtime::Sender<events::SessionEvent> events, std::shared_ptr<ForwarderEnd> end,
         std::shared_ptr<runtime::OutputGate> gate = nullptr);

    const Uuid& id() const { return m_id; }
    // The queue's sending side; clone it for every producer.
    const runtime::Sender<events::SessionEvent>& events() const { return m_events; }
    // The session's output flow control, fed by the page's acknowledgements
    // on the event channel; released when the forwarder finishes.
    const std::shared_ptr<runtime::OutputGate>& gate() const { return m_gate; }

    // Registers the attempt under id() while it connects (a
    // Session::opening), so that session_close of the id, or the forwarder's
    // end, gives it up. When the forwarder has already finished, nothing is
    // registered, the attempt is given up at once and false is returned.
    bool begin_opening(Session opening) const;
    // Removes the attempt's entry, if it is still there (a failed connect).
    void withdraw() const;
    // Registers the session and its meta under id(). When the forwarder has
    // already finished (the page went away while connecting), or the
    // attempt placed by begin_opening was closed meanwhile, nothing is
    // registered, the session is closed at once and false is returned.
    // Takes the metas lock, then the sessions lock, one after the other.
    bool register_session(Session session, SessionMeta meta) const;

private:
    Uuid m_id;
    runtime::Sender<events::SessionEvent> m_events;
    std::shared_ptr<ForwarderEnd> m_end;
    std::shared_ptr<runtime::OutputGate> m_gate;
};

// The marks of terminal output (SSH shells, local shells, serial lines). A
// paused session reads again only once the page has written down to the low
// mark, and the page then lives on what it still holds until the refill
// arrives: the acknowledgement, the session's reader, the forwarder's join
// window and WebKit's messages in between. The page hands its terminal what
// waits as one write (up to 6 MiB), and the engine draws a frame of the
// whole screen between two writes, which costs as much as parsing a megabyte
// of escape-heavy output: the more waits when a write ends, the fewer the
// frames per byte. A write holds its bytes unacknowledged until it is
// parsed, so the next can take at most the high mark less the last: with
// 3 MiB on the way a flood of coloured output drew a frame every 1.2 MB,
// with 12 MiB every 3.5 MB. The price is the output still on the way when
// the user interrupts: in front of Ctrl+C during a `base64` flood waits
// what is on the way, 0.3-2 MB on a busy machine, written 13-150 ms after
// the key (bench/flood.mjs; the rest of its figure is the driver typing the
// next command). So these marks are the bounds: the
// page names with its acknowledgements what it writes in about a tenth of
// a second, and the marks in use follow that window, down to a high mark of
// 2 MiB. Lower floors were measured and lost: with 512 KiB a local shell's
// `cat` ran at 0.86 of the reference web terminal instead of 0.96, and what
// waited in front of Ctrl+C did not shrink. An SSH shell keeps libssh's
// channel window (1.28 MB) beyond the gate while paused, so it pauses at no
// less than twice that (OutputGate::set_source_window): below it the gate's
// pauses only moved the output into libssh and let it out in lumps (SSH
// `cat` at 0.79-1.00 of the reference instead of 0.93-1.34).
inline constexpr runtime::GateMarks kTerminalMarks{12 * 1024 * 1024, 9 * 1024 * 1024, 2 * 1024 * 1024};

// A flow-control gate fed by the page's acknowledgements on `channel`
// (shell:channel.ack): for sessions whose frames go out on a forwarder of
// their own; pump_events makes one for its sessions. The channel's object
// keeps the gate's receiver; a null channel gives a gate nobody opens.
std::shared_ptr<runtime::OutputGate> acknowledged_gate(const shell::ChannelPtr& channel,
                                                       runtime::GateMarks marks = {});

// Creates the session's queue and its output gate (see Pump::gate) and
// starts its forwarder as a task; returns at once. The forwarder sends one frame per event in queue order (during a
// flood of output, Output of a few milliseconds is joined into one frame,
// bytes and order unchanged) and stops
// after Closed, when every sender is gone and the queue is empty, or when a
// send fails (that event is lost). Then it removes `id` from `sessions`
// (setting the finished flag under that lock), then from `metas`, and drops
// the queue's receiving side, so later sends fail. When the page closes the
// channel (Channel::on_closed), the entry under `id` is closed at once, as
// by session_close: a live session ends, an open still connecting is given up.
Pump pump_events(Uuid id, Shared<SessionMap> sessions, Shared<MetaMap> metas, shell::ChannelPtr channel,
                 runtime::GateMarks marks = {});

// The same forwarder for a session kept in a registry of its own (a local
// shell, a serial line): at its end it runs `remove` (which removes the
// session from that registry) on the forwarder's task, and releases `gate`
// (the session's acknowledged_gate of the same channel, if it has one).
// Returns the queue's sending side at once.
runtime::Sender<events::SessionEvent> pump_events_to(shell::ChannelPtr channel, std::function<void()> remove,
                                                     std::shared_ptr<runtime::OutputGate> gate = nullptr);

} // namespace qarn::app
