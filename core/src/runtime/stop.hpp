// A stop signal that blocking waits can watch, and a one-shot slot that
// carries one answer from any thread to a waiting one.
//
// StopSignal is raised once and stays raised. A wait registers a callback
// with on_raise() for its duration, so one signal can end a model request,
// an approval wait and a command's wait alike without polling. Slot<T> is
// the single answer of a request: the first put() wins, later ones are
// refused; a sender that gives up without answering calls drop().
// Their waits park a fiber instead of blocking its thread (fiber.hpp).
#pragma once

#include "runtime/fiber.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qarn::runtime {

class StopSignal {
  public:
    // Idempotent. Runs every registered callback once, outside the lock.
    void raise();
    bool raised() const;
    // fn runs once when the signal is raised, at once (on this thread) when
    // it already is. fn must be short and must not call forget(). Returns
    // the id that forget() takes.
    std::uint64_t on_raise(std::function<void()> fn);
    // Unregisters; after it returns the callback is not running and will
    // not run. An unknown id is ignored.
    void forget(std::uint64_t id);

  private:
    mutable std::mutex m_mutex;
    Condition m_cv;
    bool m_raised = false;
    bool m_firing = false;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::function<void()>> m_callbacks;
};

// Keeps a callback registered for one scope. A null signal registers nothing.
class StopWatch {
  public:
    StopWatch(StopSignal* stop, std::function<void()> fn) : m_stop(stop) {
        if (m_stop) m_id = m_stop->on_raise(std::move(fn));
    }
    ~StopWatch() {
        if (m_stop) m_stop->forget(m_id);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

  private:
    StopSignal* m_stop;
    std::uint64_t m_id = 0;
};

enum class SlotWait { Value, Dropped, TimedOut, Stopped };

template <class T> class Slot {
  public:
    // Stores the answer and wakes the waiter. False when an answer was
    // already stored or the slot was dropped.
    bool put(T value) {
        std::function<void()> settled;
        {
            std::lock_guard lock(m_mutex);
            if (m_value || m_dropped) return false;
            m_value = std::move(value);
            settled = std::move(m_settled);
        }
        m_cv.notify_all();
        if (settled) settled();
        return true;
    }
    // The sender will never answer.
    void drop() {
        std::function<void()> settled;
        {
            std::lock_guard lock(m_mutex);
            m_dropped = true;
            settled = std::move(m_settled);
        }
        m_cv.notify_all();
        if (settled) settled();
    }
    // The stored answer, if any; never blocks.
    std::optional<T> peek() {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // For a waiter that holds no thread: fn runs once when the slot gets its
    // answer or is dropped, on the thread of put() or drop() and outside the
    // slot's lock (so it must be short and must not block), or at once when
    // that has happened already. One callback per slot; a later one replaces it.
    void on_settled(std::function<void()> fn) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_value && !m_dropped) {
                m_settled = std::move(fn);
                return;
            }
        }
        fn();
    }
    // Blocks until an answer, a drop, the deadline or the stop, in that
    // order of precedence: an answer stored before the wait ends wins over a
    // deadline or a stop that falls due at the same moment.
    SlotWait wait(std::chrono::steady_clock::time_point deadline, StopSignal* stop, T* out) {
        bool stopped = false;
        StopWatch watch(stop, [&] {
            {
                std::lock_guard lock(m_mutex);
                stopped = true;
            }
            m_cv.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_cv.wait_until(lock, deadline, [&] { return m_value || m_dropped || stopped; });
        if (m_value) {
            if (out) *out = std::move(*m_value);
            return SlotWait::Value;
        }
        if (m_dropped) return SlotWait::Dropped;
        return stopped ? SlotWait::Stopped : SlotWait::TimedOut;
    }

  private:
    std::mutex m_mutex;
    Condition m_cv;
    std::optional<T> m_value;
    bool m_dropped = false;
    std::function<void()> m_settled;
};

// Sleeps for `d` unless the stop is raised first. True when the full time passed.
bool sleep_unless_stopped(std::chrono::milliseconds d, StopSignal* stop);

} // namespace qarn::runtime
