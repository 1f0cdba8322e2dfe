// ReadGate: the switch a session's reader thread waits on before each read
// of its source (a pseudo-terminal, a serial port).
//
// The output's consumer closes the gate while too much output is on its
// way to the page and opens it again once the page has caught up; a reader
// that finds the gate closed stops reading, so its source (the shell, the
// line) is held back by the kernel's own buffer instead of our memory.
// release() opens the gate for good: the session is ending, the reader must
// be free to drain and see its end. Any thread; never blocks the caller
// beyond the gate's short lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qarn::events {

class ReadGate {
public:
    // Readers wait from now on (no effect once released).
    void close() {
        std::lock_guard lock(m_mutex);
        if (!m_released) m_open = false;
    }
    // Wakes the waiting reader.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    // Opens the gate for good.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
            m_released = true;
        }
        m_cv.notify_all();
    }
    bool is_open() const {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    // Blocks until the gate is open.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    // Blocks until the gate is open or `timeout` has passed; true when open.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_open; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = true;
    bool m_released = false;
};

using ReadGatePtr = std::shared_ptr<ReadGate>;

} // namespace qarn::events
