// The live state of a session's tunnel rules and the hub that publishes the
// whole list as one Tunnels event after every change.
#pragma once

#include "error/error.hpp"
#include "events/session_event.hpp"
#include "runtime/guarded.hpp"
#include "runtime/queue.hpp"
#include "tunnel/tunnel.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn::tunnel {

enum class TunnelState { Starting, Active, Failed };

// "starting", "active", "failed".
const char* tunnel_state_name(TunnelState state);

struct TunnelStatus {
    Tunnel tunnel;
    TunnelState state = TunnelState::Starting;
    std::vector<Part> error; // the parts of the last error; empty when none
    std::uint32_t connections = 0;
    bool operator==(const TunnelStatus&) const = default;
};

// [{"tunnel","state","error","connections"}, ...] in rule order, compact.
std::string statuses_json(const std::vector<TunnelStatus>& list);

class Hub;

// One forwarded connection in progress; dropping it lowers the rule's count.
class ConnectionGuard {
  public:
    ConnectionGuard(std::shared_ptr<Hub> hub, std::size_t index) : m_hub(std::move(hub)), m_index(index) {}
    ConnectionGuard(ConnectionGuard&&) noexcept = default;
    ConnectionGuard& operator=(ConnectionGuard&&) noexcept = default;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() { release(); }
    // The destination is open: the rule's error is cleared.
    void established();
    // This connection failed: the rule's error becomes `error` (the count
    // stays up until the release).
    void failed(const UserError& error);
    void release();

  private:
    std::shared_ptr<Hub> m_hub;
    std::size_t m_index = 0;
};

// Every change takes the lock, edits the rule's entry (an index outside the
// list changes nothing) and sends a copy of the whole list while still
// holding it, so lists reach the queue in the order of the changes. A closed
// event queue is ignored.
class Hub : public std::enable_shared_from_this<Hub> {
  public:
    using EventSender = runtime::Sender<events::SessionEvent>;
    // Publishes the first list: every rule "starting".
    static std::shared_ptr<Hub> make(const std::vector<Tunnel>& rules, EventSender events);
    Hub(const std::vector<Tunnel>& rules, EventSender events);

    void active(std::size_t index);
    void failed(std::size_t index, const UserError& error);
    ConnectionGuard connection(std::size_t index);
    void connection_failed(std::size_t index, const UserError& error);

    std::vector<TunnelStatus> snapshot();

  private:
    friend class ConnectionGuard;
    template <class F> void change(std::size_t index, F&& edit);
    void publish_locked(const std::vector<TunnelStatus>& list);

    EventSender m_events;
    Guarded<std::vector<TunnelStatus>> m_statuses;
};

// "tunnel <index>: <key and parameters>", the diagnostic line of a rule's error.
std::string log_line(std::size_t index, const UserError& error);

} // namespace qarn::tunnel
