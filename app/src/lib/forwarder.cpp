#include "lib/forwarder.hpp"

#include "lib/cmd_error.hpp"
#include "runtime/runtime.hpp"

#include <optional>

namespace qarn::app {

// Shared by the forwarder and the open command's Pump.
struct ForwarderEnd {
    Uuid id;
    Shared<SessionMap> sessions;
    Shared<MetaMap> metas;
    bool finished = false; // read and written under the sessions lock only
};

namespace {

// Frames sent per turn before the task yields its thread to other tasks.
constexpr int kFramesPerTurn = 64;

class Forwarder : public std::enable_shared_from_this<Forwarder> {
public:
    Forwarder(std::shared_ptr<ForwarderEnd> end, runtime::Receiver<events::SessionEvent> rx,
              shell::ChannelPtr channel)
        : m_end(std::move(end)), m_rx(std::move(rx)), m_channel(std::move(channel)) {}

    // Runs drain() as a task once there is something to do, without
    // holding a thread while the queue is empty.
    void wait() {
        m_rx->arm([self = shared_from_this()] { runtime::spawn([self] { self->drain(); }); });
    }

private:
    void drain() {
        for (int sent = 0; sent < kFramesPerTurn; ++sent) {
            auto next = m_rx->try_pop();
            if (next.status == runtime::Wait::Timeout) return wait();
            if (next.status != runtime::Wait::Item) return finish();
            const bool closed = events::is_closed(*next.item);
            const auto frame = events::encode(std::move(*next.item));
            if (!m_channel || !m_channel->send_bytes(frame) || closed) return finish();
        }
        runtime::spawn([self = shared_from_this()] { self->drain(); });
    }

    void finish() {
        {
            auto map = lock(*m_end->sessions);
            map->erase(m_end->id); // the handle is dropped under the lock
            m_end->finished = true;
        }
        lock(*m_end->metas)->erase(m_end->id);
        m_rx.reset(); // later sends by producers now fail
    }

    std::shared_ptr<ForwarderEnd> m_end;
    std::optional<runtime::Receiver<events::SessionEvent>> m_rx;
    shell::ChannelPtr m_channel;
};

} // namespace

Pump::Pump(Uuid id, runtime::Sender<events::SessionEvent> events, std::shared_ptr<ForwarderEnd> end)
    : m_id(id), m_events(std::move(events)), m_end(std::move(end)) {}

bool Pump::register_session(Session session, SessionMeta meta) const {
    // The meta goes in first: a forwarder finishing in between then removes
    // it, or we see its finished flag below and remove it ourselves.
    lock(*m_end->metas)->insert_or_assign(m_id, std::move(meta));
    {
        auto map = lock(*m_end->sessions);
        if (!m_end->finished) {
            map->insert_or_assign(m_id, std::move(session));
            return true;
        }
    }
    lock(*m_end->metas)->erase(m_id);
    session.close();
    return false;
}

Pump pump_events(Uuid id, Shared<SessionMap> sessions, Shared<MetaMap> metas, shell::ChannelPtr channel) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto end = std::make_shared<ForwarderEnd>(ForwarderEnd{id, std::move(sessions), std::move(metas)});
    std::make_shared<Forwarder>(end, std::move(rx), std::move(channel))->wait();
    return Pump(id, std::move(tx), std::move(end));
}

} // namespace qarn::app
