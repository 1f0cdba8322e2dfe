// A session that runs on its own thread and echoes what is typed: the
// stand-in for real sessions in dispatcher and forwarder tests.
//
// Its handle queues commands to the thread; the thread answers a write with
// an Output event of the same bytes, records resizes, and on close (or when
// the last handle is released and its command queue closes) reports Closed
// and ends.
#pragma once

#include "events/session_event.hpp"
#include "events/session_handle.hpp"
#include "runtime/queue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qarn::testing {

// What the test can see of a running echo session; shared with its thread.
struct EchoProbe {
    std::atomic<bool> ended{false};
    std::atomic<bool> events_refused{false}; // a send to the forwarder failed
    std::atomic<std::uint32_t> cols{0}, rows{0};
    std::atomic<int> writes{0};
};

class EchoSession : public events::TerminalSession {
public:
    // Starts the session's thread, reporting to `events`.
    static std::shared_ptr<EchoSession> start(runtime::Sender<events::SessionEvent> events);
    ~EchoSession() override;

    void write(std::string_view data) override;
    void resize(std::uint32_t cols, std::uint32_t rows) override;
    void close() override;
    std::shared_ptr<EchoProbe> probe() const { return m_probe; }

    struct Command;

private:
    EchoSession() = default;
    std::shared_ptr<runtime::Sender<Command>> m_commands;
    std::shared_ptr<EchoProbe> m_probe;
};

// A remote desktop that records what it is asked.
class FakeDesktop : public events::DesktopSession {
public:
    void resize(std::uint16_t width, std::uint16_t height) override { resizes += width + height; }
    void close() override { closed = true; }
    void input(std::vector<rdp::RdpInput> list) override { inputs += static_cast<int>(list.size()); }
    void set_clipboard(std::string) override { clipboards += 1; }
    void screenshot(rdp::ScreenshotDone done) override { done(UserError("rdp.connectionLost")); }
    std::atomic<int> resizes{0};
    std::atomic<int> inputs{0};
    std::atomic<int> clipboards{0};
    std::atomic<bool> closed{false};
};

// Polls cond every millisecond until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace qarn::testing
