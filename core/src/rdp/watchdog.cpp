/*
 * A background thread sleeps until the armed deadline, then records the stage that ran out and
 * shuts the socket down, while arm and the destructor change its state under one mutex and wake
 * it.
 */
#include "rdp/watchdog.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qarn::rdp {

Watchdog::Watchdog(int fd) : m_fd(fd), m_thread([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

void Watchdog::arm(int stage, std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(m_mutex);
        m_stage = stage;
        m_deadline = std::chrono::steady_clock::now() + limit;
    }
    m_cv.notify_all();
}

std::optional<int> Watchdog::fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
}

void Watchdog::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_fired || m_deadline == std::chrono::steady_clock::time_point::max()) {
            m_cv.wait(lock);
            continue;
        }
        // The clock is read again because arm may move the deadline while the timed-out wait is
        // taking the mutex back; the loop then waits anew.
        if (m_cv.wait_until(lock, m_deadline) == std::cv_status::timeout && !m_stop &&
            std::chrono::steady_clock::now() >= m_deadline) {
            m_fired = m_stage;
            ::shutdown(m_fd, SHUT_RDWR);
        }
    }
}

} // namespace qarn::rdp
