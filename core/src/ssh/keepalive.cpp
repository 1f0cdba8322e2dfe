/*
 * Turns silence into probes at 30, 60 and 90 s and GiveUp at 120 s.
 */
#include "ssh/keepalive.hpp"

namespace qarn::ssh {

Keepalive::Action Keepalive::poll(Clock::time_point now) {
    if (now < deadline()) return Action::None;
    if (m_unanswered >= kMaxUnanswered) return Action::GiveUp;
    ++m_unanswered;
    return Action::Probe;
}

} // namespace qarn::ssh
