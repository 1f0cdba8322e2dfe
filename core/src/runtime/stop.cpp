#include "runtime/stop.hpp"

#include <vector>

namespace qarn::runtime {

void StopSignal::raise() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        if (m_raised) return;
        m_raised = true;
        m_firing = true;
        callbacks.swap(m_callbacks);
    }
    for (auto& [id, fn] : callbacks)
        fn();
    {
        std::lock_guard lock(m_mutex);
        m_firing = false;
    }
    m_cv.notify_all();
}

bool StopSignal::raised() const {
    std::lock_guard lock(m_mutex);
    return m_raised;
}

std::uint64_t StopSignal::on_raise(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_raised) {
            std::uint64_t id = m_next++;
            m_callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void StopSignal::forget(std::uint64_t id) {
    std::unique_lock lock(m_mutex);
    m_callbacks.erase(id);
    // A raise running the callbacks right now may still be inside this
    // one: wait until it is through, so the caller may free what it uses.
    m_cv.wait(lock, [&] { return !m_firing; });
}

bool sleep_unless_stopped(std::chrono::milliseconds d, StopSignal* stop) {
    Slot<bool> never;
    return never.wait(std::chrono::steady_clock::now() + d, stop, nullptr) == SlotWait::TimedOut;
}

} // namespace qarn::runtime
