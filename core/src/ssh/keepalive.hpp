// When a hop sends a keepalive probe and when it gives the connection up.
//
// Pure time logic: the worker reports what it received and asks, with the
// current time, what to do; deadline() says when to ask next. A probe is
// due after 30 s without anything received from the server; after 3 probes
// without an answer the connection counts as lost.
#pragma once

#include <chrono>

namespace qarn::ssh {

class Keepalive {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{30};
    static constexpr int kMaxUnanswered = 3;

    enum class Action { None, Probe, GiveUp };

    explicit Keepalive(Clock::time_point now) : m_last(now) {}

    // Anything arrived from the server: the peer is alive.
    void received(Clock::time_point now) {
        m_last = now;
        m_unanswered = 0;
    }
    // What to do now; a Probe counts as sent.
    Action poll(Clock::time_point now);
    // The time of the next Probe or GiveUp.
    Clock::time_point deadline() const { return m_last + kInterval * (m_unanswered + 1); }

  private:
    Clock::time_point m_last;
    int m_unanswered = 0;
};

} // namespace qarn::ssh
