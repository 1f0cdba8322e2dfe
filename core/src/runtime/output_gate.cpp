#include "runtime/output_gate.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qarn::runtime {

namespace {

// A low mark at or above the high one would open the gate as soon as it
// closed; keep at least one unit between them.
GateMarks sane(GateMarks m) {
    m.high = std::max<std::uint64_t>(m.high, 1);
    m.low = std::min(m.low, m.high - 1);
    if (m.floor > 0) m.floor = std::min(m.floor, m.high);
    return m;
}

} // namespace

OutputGate::OutputGate(GateMarks marks) : m_marks(sane(marks)), m_high(m_marks.high), m_low(m_marks.low) {}

bool OutputGate::open() const {
    std::lock_guard lock(m_mutex);
    return !m_closed;
}

std::uint64_t OutputGate::room() const {
    std::lock_guard lock(m_mutex);
    if (m_closed) return 0;
    if (m_released) return UINT64_MAX;
    return m_high > m_outstanding ? m_high - m_outstanding : 0;
}

void OutputGate::sent(std::uint64_t n) {
    std::lock_guard lock(m_mutex);
    m_outstanding += n;
    if (!m_released && m_outstanding >= m_high) m_closed = true;
}

void OutputGate::acknowledged(std::uint64_t n) {
    std::unique_lock lock(m_mutex);
    m_outstanding -= std::min(n, m_outstanding);
    if (m_closed && m_outstanding <= m_low) opened(lock);
}

void OutputGate::set_window(std::uint64_t units) {
    std::unique_lock lock(m_mutex);
    if (m_marks.floor == 0 || units == 0) return;
    m_window = units;
    follow_window(lock);
}

void OutputGate::set_source_window(std::uint64_t units) {
    std::unique_lock lock(m_mutex);
    m_source_window = units;
    if (m_window > 0) follow_window(lock);
}

void OutputGate::follow_window(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t least = std::clamp(2 * m_source_window, m_marks.floor, m_marks.high);
    m_high = std::clamp(m_window, least, m_marks.high);
    // The low mark keeps the configured share of the high one (a mark need not be exact to the byte).
    const double share = static_cast<double>(m_marks.low) / static_cast<double>(m_marks.high);
    m_low = std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(m_high) * share), m_high - 1);
    if (m_closed && m_outstanding <= m_low) opened(lock);
    else if (!m_closed && !m_released && m_outstanding >= m_high) m_closed = true;
}

GateMarks OutputGate::current() const {
    std::lock_guard lock(m_mutex);
    return {m_high, m_low, m_marks.floor};
}

std::uint64_t OutputGate::outstanding() const {
    std::lock_guard lock(m_mutex);
    return m_outstanding;
}

void OutputGate::set_wake(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(fn);
}

bool OutputGate::wait_open(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [&] { return !m_closed; });
}

void OutputGate::release() {
    std::unique_lock lock(m_mutex);
    m_released = true;
    if (m_closed) opened(lock);
}

// The wake function runs without the lock: it may call back into the gate.
void OutputGate::opened(std::unique_lock<std::mutex>& lock) {
    m_closed = false;
    std::function<void()> wake = m_wake;
    lock.unlock();
    m_cv.notify_all();
    if (wake) wake();
}

} // namespace qarn::runtime
