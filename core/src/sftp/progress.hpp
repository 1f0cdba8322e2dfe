// When a transfer's progress goes out: at done 0, at done == total, and
// otherwise only once 100 ms have passed since the last one sent.
#pragma once

#include <chrono>
#include <cstdint>

namespace qarn::sftp {

class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressThrottle(Clock::time_point start) : m_start(start) {}
    // Whether this progress is sent; a sent one becomes the last one.
    bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
        auto ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count());
        if (done != 0 && done != total && ms < m_last + 100) return false;
        m_last = ms;
        return true;
    }

  private:
    Clock::time_point m_start;
    std::uint64_t m_last = 0;
};

} // namespace qarn::sftp
