// Fibers: code written as plain sequential calls that waits for a peer
// without holding a thread.
//
// spawn_fiber() runs a function on a small stack of its own on one of the
// fiber threads. When the function waits on a Condition (and so on a
// runtime::Slot, the SFTP client's mailbox, sleep_unless_stopped), the
// fiber is parked and its thread runs other fibers; a notify or the wait's
// deadline resumes it, always on the thread it started on, so thread-local
// state (errno, the exception stack) never moves between threads under it.
// Outside a fiber a Condition blocks the calling thread as a
// std::condition_variable does, so the same code serves plain threads too.
//
// Rules for code that runs in a fiber: hold no mutex across a wait (the
// design's rule anyway), never wait inside a catch block, and keep any
// wait that is not a Condition short (a mutex, a file write): it blocks
// every fiber of that thread.
#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::runtime {

namespace detail {
class Fiber;
}

// A condition variable for fibers and threads alike. Waits take the caller's
// lock of the mutex that guards what `pred` reads; it is released while
// waiting and held again on return. Spurious wake-ups are absorbed by the
// predicate loop.
class Condition {
  public:
    using Clock = std::chrono::steady_clock;

    // True when pred() holds; false when the deadline came first.
    template <class Pred>
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) {
        if (!in_fiber()) return m_cv.wait_until(lock, deadline, pred);
        while (!pred()) {
            if (Clock::now() >= deadline) return pred();
            park(lock, deadline);
        }
        return true;
    }
    template <class Pred> bool wait_for(std::unique_lock<std::mutex>& lock, Clock::duration limit, Pred pred) {
        return wait_until(lock, Clock::now() + limit, pred);
    }
    template <class Pred> void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        if (!in_fiber()) return m_cv.wait(lock, pred);
        while (!pred())
            park(lock, Clock::time_point::max());
    }
    // Wakes every waiter. Any thread, with or without the caller's lock.
    void notify_all();

  private:
    void park(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

    std::condition_variable m_cv;
    std::mutex m_mutex; // m_parked only
    std::vector<std::shared_ptr<detail::Fiber>> m_parked;
};

} // namespace qarn::runtime
