// The time limit of the connection stages. FreeRDP's blocking reads and its
// TLS handshake wait as long as the peer keeps the connection open, so when
// a stage runs out this shuts the socket down (through a duplicate of its
// descriptor, which stays valid whatever FreeRDP does with its own), and
// the blocked call fails at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace qarn::rdp {

class Watchdog {
  public:
    // Takes ownership of `fd` (a duplicate of the connection's socket).
    explicit Watchdog(int fd);
    // Stops the clock, joins its thread and closes the duplicate.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Restarts the clock for the stage numbered `stage`. Any thread.
    void arm(int stage, std::chrono::milliseconds limit);
    // The stage that ran out, if one did.
    std::optional<int> fired() const;

  private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    int m_stage = 0;
    std::optional<int> m_fired;
    bool m_stop = false;
    int m_fd;
    std::thread m_thread;
};

} // namespace qarn::rdp
