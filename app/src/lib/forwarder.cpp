#include "lib/forwarder.hpp"

#include "lib/cmd_error.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace qarn::app {

// Shared by the forwarder and the open command's Pump.
struct ForwarderEnd {
    Uuid id;
    Shared<SessionMap> sessions;
    Shared<MetaMap> metas;
    bool finished = false;    // read and written under the sessions lock only
    bool opening = false;     // an Opening entry was placed (same lock)
    bool page_closed = false; // the page closed the channel (same lock)
    // Set for sessions kept in a registry of their own (local shells,
    // serial lines): run at the end instead of the two removals above.
    std::function<void()> remove;
};

namespace {

// Frames sent per turn before the task yields its thread to other tasks.
constexpr int kFramesPerTurn = 64;
// Every message to the page costs a fixed amount of work in WebKit and in
// the page, whatever its size, and a shell under `cat` yields output a few
// KiB at a time. Once more than kFloodBytes went out within one window,
// further output is held and joined (bytes and order unchanged) until that
// window has passed or the joined text reaches kJoinLimit. Interactive
// output (an echo, a prompt) stays far below the threshold and goes out at
// once.
constexpr auto kJoinWindow = std::chrono::milliseconds(8);
constexpr std::size_t kFloodBytes = 32 * 1024;
constexpr std::size_t kJoinLimit = 1024 * 1024;

using Clock = std::chrono::steady_clock;

class Forwarder : public std::enable_shared_from_this<Forwarder> {
public:
    Forwarder(std::shared_ptr<ForwarderEnd> end, runtime::Receiver<events::SessionEvent> rx,
              shell::ChannelPtr channel, std::shared_ptr<runtime::OutputGate> gate)
        : m_end(std::move(end)), m_rx(std::move(rx)), m_channel(std::move(channel)), m_gate(std::move(gate)),
          m_timer(runtime::io()) {}

    // Runs drain() as a task once there is something to do, without
    // holding a thread while the queue is empty.
    void wait() {
        m_rx->arm([self = shared_from_this()] { runtime::spawn([self] { self->drain(); }); });
    }

private:
    void drain() {
        std::unique_lock guard(m_mutex); // drain and the join timer take turns
        for (int sent = 0; sent < kFramesPerTurn; ++sent) {
            if (m_done) return;
            auto next = m_rx->try_pop();
            if (next.status == runtime::Wait::Timeout) return wait();
            if (next.status != runtime::Wait::Item) {
                flush();
                return finish();
            }
            if (auto* out = std::get_if<events::Output>(&*next.item)) {
                if (!take_output(std::move(out->bytes))) return finish();
                continue;
            }
            const bool closed = events::is_closed(*next.item);
            if (!flush() || !send(std::move(*next.item)) || closed) return finish();
        }
        runtime::spawn([self = shared_from_this()] { self->drain(); });
    }

    // Sends the output now, or holds it to be joined with what follows.
    bool take_output(std::string bytes) {
        if (m_held.empty()) {
            const auto now = Clock::now();
            if (now - m_window_start >= kJoinWindow) {
                m_window_start = now;
                m_window_bytes = 0;
            }
            if (m_window_bytes < kFloodBytes) {
                m_window_bytes += bytes.size();
                return send(events::Output{std::move(bytes)});
            }
        }
        m_held += bytes;
        if (m_held.size() >= kJoinLimit) return flush();
        if (!m_timer_armed) {
            m_timer_armed = true;
            m_timer.expires_at(m_window_start + kJoinWindow);
            m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
                std::lock_guard guard(self->m_mutex);
                self->m_timer_armed = false;
                if (!self->m_done && !self->flush()) self->finish();
            });
        }
        return true;
    }

    // Sends the held output, if any; a new window starts with it.
    bool flush() {
        if (m_held.empty()) return true;
        m_window_start = Clock::now();
        m_window_bytes = m_held.size();
        return send(events::Output{std::exchange(m_held, {})});
    }

    bool send(events::SessionEvent event) {
        const auto frame = events::encode(std::move(event));
        return m_channel && m_channel->send_bytes(frame);
    }

    void finish() {
        if (m_done) return;
        m_done = true;
        m_timer.cancel();
        m_held.clear();
        if (m_end->remove) {
            m_end->remove();
            m_rx.reset();
            return;
        }
        std::optional<Session> opening;
        {
            auto map = lock(*m_end->sessions);
            auto it = map->find(m_end->id);
            if (it != map->end() && it->second.kind() == Session::Kind::Opening) opening = std::move(it->second);
            if (it != map->end()) map->erase(it); // the handle is dropped under the lock
            m_end->finished = true;
        }
        // Nobody listens to an attempt still connecting: it is given up.
        if (opening) opening->close();
        lock(*m_end->metas)->erase(m_end->id);
        m_rx.reset(); // later sends by producers now fail
        // Nobody acknowledges from now on: a reader waiting on the gate goes on to see its end.
        if (m_gate) m_gate->release();
    }

    std::shared_ptr<ForwarderEnd> m_end;
    std::optional<runtime::Receiver<events::SessionEvent>> m_rx;
    shell::ChannelPtr m_channel;
    std::shared_ptr<runtime::OutputGate> m_gate;
    std::mutex m_mutex;
    boost::asio::steady_timer m_timer;
    bool m_timer_armed = false;
    bool m_done = false;
    std::string m_held;
    Clock::time_point m_window_start{};
    std::size_t m_window_bytes = 0;
};

} // namespace

Pump::Pump(Uuid id, runtime::Sender<events::SessionEvent> events, std::shared_ptr<ForwarderEnd> end,
           std::shared_ptr<runtime::OutputGate> gate)
    : m_id(id), m_events(std::move(events)), m_end(std::move(end)), m_gate(std::move(gate)) {}

bool Pump::begin_opening(Session opening) const {
    {
        auto map = lock(*m_end->sessions);
        if (!m_end->finished && !m_end->page_closed) {
            map->insert_or_assign(m_id, std::move(opening));
            m_end->opening = true;
            return true;
        }
    }
    opening.close();
    return false;
}

void Pump::withdraw() const {
    auto map = lock(*m_end->sessions);
    auto it = map->find(m_id);
    if (it != map->end() && it->second.kind() == Session::Kind::Opening) map->erase(it);
}

bool Pump::register_session(Session session, SessionMeta meta) const {
    // The meta goes in first: a forwarder finishing in between then removes
    // it, or we see its finished flag below and remove it ourselves.
    lock(*m_end->metas)->insert_or_assign(m_id, std::move(meta));
    {
        auto map = lock(*m_end->sessions);
        auto it = map->find(m_id);
        // An attempt that was placed and is no longer there was closed.
        bool closed = m_end->opening && (it == map->end() || it->second.kind() != Session::Kind::Opening);
        if (!m_end->finished && !m_end->page_closed && !closed) {
            map->insert_or_assign(m_id, std::move(session));
            return true;
        }
    }
    lock(*m_end->metas)->erase(m_id);
    session.close();
    return false;
}

std::shared_ptr<runtime::OutputGate> acknowledged_gate(const shell::ChannelPtr& channel, runtime::GateMarks marks) {
    auto gate = std::make_shared<runtime::OutputGate>(marks);
    if (channel) channel->on_acknowledged([gate](const shell::Acknowledgement& ack) {
            gate->set_window(ack.window);
            gate->acknowledged(ack.count);
        });
    return gate;
}

Pump pump_events(Uuid id, Shared<SessionMap> sessions, Shared<MetaMap> metas, shell::ChannelPtr channel,
                 runtime::GateMarks marks) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto end = std::make_shared<ForwarderEnd>(
        ForwarderEnd{id, std::move(sessions), std::move(metas), false, false, false, {}});
    auto gate = acknowledged_gate(channel, marks);
    // The page's close of its channel ends the session as a failed send
    // would, but at once: an open still connecting is given up.
    if (channel)
        channel->on_closed([weak = std::weak_ptr<ForwarderEnd>(end)] {
            auto e = weak.lock();
            if (!e) return;
            {
                auto held = lock(*e->sessions); // the flag's lock
                e->page_closed = true;
            }
            session_close(*e->sessions, e->id);
        });
    std::make_shared<Forwarder>(end, std::move(rx), std::move(channel), gate)->wait();
    return Pump(id, std::move(tx), std::move(end), std::move(gate));
}

runtime::Sender<events::SessionEvent> pump_events_to(shell::ChannelPtr channel, std::function<void()> remove,
                                                     std::shared_ptr<runtime::OutputGate> gate) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto end = std::make_shared<ForwarderEnd>();
    end->remove = std::move(remove);
    std::make_shared<Forwarder>(end, std::move(rx), std::move(channel), std::move(gate))->wait();
    return std::move(tx);
}

} // namespace qarn::app
