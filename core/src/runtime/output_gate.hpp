// OutputGate: page-acknowledged flow control of one session's output.
//
// Every session kind (SSH shell, local shell, serial line, remote-desktop
// frames) sends its output toward the page through queues that do not
// bound themselves. The gate bounds them end to end: the session counts
// what it hands on (`sent`), the page tells what it has consumed
// (`acknowledged`, for a terminal: bytes xterm.js has written), and the
// session reads its source only while the gate is open. The gate closes
// once `outstanding()` (sent and not yet acknowledged) reaches the
// high-water mark and opens again only when it has fallen to the low-water
// mark, so a busy source pauses and resumes in large steps, not per chunk.
//
// How a session kind plugs in (its reader, whatever thread it runs on):
//   - before each read of its source: `if (!gate.open()) <stop reading>`;
//     a read already done is still handed on (the gate is then a soft
//     bound: at most one read past the high mark); a reader that can take
//     part of what is offered takes at most `room()` and keeps it exact;
//   - after handing n units toward the page: `gate.sent(n)`;
//   - to be woken on resume: a poll loop sets `set_wake(fn)` (fn runs on
//     the acknowledging thread each time the gate opens again, and must be
//     short: write an eventfd, post a task); a blocking reader thread calls
//     `wait_open(deadline)` instead;
//   - when the session ends: `release()`, which opens the gate for good and
//     lets a waiting reader go.
// The page's acknowledgements reach `acknowledged` through the channel the
// session's frames travel on (shell::Channel::on_acknowledged; see
// app/shell/BRIDGE.md). Units are whatever the session counts and the page
// acknowledges in the same measure (terminal output: payload bytes of
// Output frames).
//
// A page that measures how fast it consumes may also name a window: about
// what it consumes in a quarter of a second (`set_window`). The marks in use
// then follow it, between `floor` and the configured marks, so a slow page
// (a loaded machine) is never more than a fraction of a second behind a
// key such as Ctrl+C, and a fast one keeps the configured marks.
//
// Thread-safe; no call blocks except wait_open. A gate nobody acknowledges
// stays closed after the high mark: only sessions whose page acknowledges
// should get one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qarn::runtime {

struct GateMarks {
    std::uint64_t high = 2 * 1024 * 1024; // close at this many outstanding units
    std::uint64_t low = 1024 * 1024;      // open again at this many (low < high)
    // The least high mark a page's window may set; 0: windows are ignored.
    std::uint64_t floor = 0;
};

class OutputGate {
public:
    explicit OutputGate(GateMarks marks = {});
    OutputGate(const OutputGate&) = delete;
    OutputGate& operator=(const OutputGate&) = delete;

    // Whether the source may be read now.
    bool open() const;
    // How many units may still go out before the high mark: 0 while closed.
    // For readers that can take part of what is there (leaving the rest).
    std::uint64_t room() const;
    // n units went toward the page; may close the gate.
    void sent(std::uint64_t n);
    // The page consumed n more units (more than outstanding counts as all);
    // may open the gate, and then runs the wake function on this thread.
    void acknowledged(std::uint64_t n);
    // Units sent and not yet acknowledged.
    std::uint64_t outstanding() const;
    // The page consumes about `units` in the time it may stay behind: the
    // high mark in use becomes `units` within [floor, marks().high], the low
    // mark the same share of it as the configured low of the configured
    // high; may open the gate (then runs the wake function on this thread).
    // Does nothing when the marks have no floor or `units` is 0.
    void set_window(std::uint64_t units);
    // The source keeps up to `units` of its own on the way while it is
    // paused, outside what the gate counts, and hands them on at once when
    // it reads again (an SSH channel's receive window, which the server
    // fills while the gate is closed). A pause below about twice that holds
    // nothing back from the page, it only moves what waits into the source
    // and lets it out in lumps: the high mark a window may set is then at
    // least 2 * units (within the configured high mark). 0: none.
    void set_source_window(std::uint64_t units);
    // The marks in use now (the configured ones until a window is set).
    GateMarks current() const;

    // Runs fn (outside the gate's lock) each time the gate opens again;
    // replaces an earlier one. Set it before reading starts.
    void set_wake(std::function<void()> fn);
    // Blocks until the gate is open or the deadline has passed; true when open.
    bool wait_open(std::chrono::steady_clock::time_point deadline);
    // Opens the gate for good: sent() no longer closes it. Wakes as on resume.
    void release();

    const GateMarks& marks() const { return m_marks; }

private:
    void opened(std::unique_lock<std::mutex>& lock);
    // Sets the marks in use from the last window named; may open or close the gate.
    void follow_window(std::unique_lock<std::mutex>& lock);

    const GateMarks m_marks; // normalised: 1 <= floor <= high, low < high (floor 0: no windows)
    std::uint64_t m_high;    // the marks in use
    std::uint64_t m_low;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_window = 0;        // the page's last window, 0: none yet
    std::uint64_t m_source_window = 0; // see set_source_window
    std::uint64_t m_outstanding = 0;
    bool m_closed = false;
    bool m_released = false;
    std::function<void()> m_wake;
};

} // namespace qarn::runtime
