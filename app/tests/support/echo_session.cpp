/*
 * Runs an echoing session on a detached thread that is reached only through a command queue. The
 * handle's methods push commands and return without waiting; the thread takes them in order, sends
 * its answers as events and notes what it saw in a probe it shares with the handle.
 */
#include "support/echo_session.hpp"

#include <thread>
#include <variant>

namespace qarn::testing {

struct EchoSession::Command {
    struct Write {
        std::string data;
    };
    struct Resize {
        std::uint32_t cols, rows;
    };
    struct Close {};
    std::variant<Write, Resize, Close> what;
};

namespace {

void serve(runtime::Receiver<EchoSession::Command> commands, runtime::Sender<events::SessionEvent> events,
           std::shared_ptr<EchoProbe> probe) {
    for (;;) {
        auto next = commands.pop();
        // The thread holds only the receiving end, so releasing the last sender ends this loop
        // without a Close command.
        if (next.status != runtime::Wait::Item) break; // every handle released
        auto& what = next.item->what;
        if (auto* w = std::get_if<EchoSession::Command::Write>(&what)) {
            ++probe->writes;
            if (!events.send(events::Output{w->data})) probe->events_refused = true;
        } else if (auto* r = std::get_if<EchoSession::Command::Resize>(&what)) {
            probe->cols = r->cols;
            // Columns and rows are stored separately, so a test polling for a new size should wait
            // on rows, which is written last.
            probe->rows = r->rows;
        } else {
            break;
        }
    }
    if (!events.send(events::Closed{})) probe->events_refused = true;
    // Set last, so a test that sees it true also sees the final value of events_refused.
    probe->ended = true;
}

} // namespace

std::shared_ptr<EchoSession> EchoSession::start(runtime::Sender<events::SessionEvent> events) {
    auto [tx, rx] = runtime::make_queue<Command>();
    std::shared_ptr<EchoSession> s(new EchoSession());
    s->m_commands = std::make_shared<runtime::Sender<Command>>(std::move(tx));
    s->m_probe = std::make_shared<EchoProbe>();
    std::thread(serve, std::move(rx), std::move(events), s->m_probe).detach();
    return s;
}

EchoSession::~EchoSession() = default;

void EchoSession::write(std::string_view data) { (void)m_commands->send(Command{Command::Write{std::string(data)}}); }
void EchoSession::resize(std::uint32_t cols, std::uint32_t rows) {
    (void)m_commands->send(Command{Command::Resize{cols, rows}});
}
void EchoSession::close() { (void)m_commands->send(Command{Command::Close{}}); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so even a zero timeout checks it once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace qarn::testing
