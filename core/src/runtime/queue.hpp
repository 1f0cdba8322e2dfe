// An unbounded multi-producer, single-consumer queue.
//
// make_queue() gives a copyable Sender and a move-only Receiver. Sending
// never blocks; it fails only once the Receiver is gone (the item is then
// dropped). The queue is closed when the last Sender is released: the
// Receiver still gets what was queued, then Wait::Closed.
//
// The Receiver can block (with or without a deadline, woken early by its
// Waker from any thread), or be polled by a task: arm() registers a one-shot
// callback that runs when an item or the close is there, which lets an
// Asio task wait without holding a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qarn::runtime {

enum class Wait { Item, Closed, Timeout, Woken };

namespace detail {

template <class T>
struct QueueCore {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool reader_gone = false;
    bool woken = false;
    std::function<void()> armed;  // one-shot
    std::function<void()> notify; // every send and the close

    // Called with the lock held; returns the callbacks to run after unlocking.
    std::pair<std::function<void()>, std::function<void()>> take_callbacks() {
        return {std::exchange(armed, nullptr), notify};
    }
};

template <class T>
void fire(std::pair<std::function<void()>, std::function<void()>> cbs) {
    if (cbs.first) cbs.first();
    if (cbs.second) cbs.second();
}

} // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : m_core(std::move(core)) { attach(); }
    Sender(const Sender& o) : m_core(o.m_core) { attach(); }
    Sender(Sender&& o) noexcept : m_core(std::move(o.m_core)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(m_core, o.m_core);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item; false (item dropped) when the Receiver is gone or
    // this Sender is empty. Never blocks beyond the queue's short lock.
    bool send(T item) const {
        if (!m_core) return false;
        std::pair<std::function<void()>, std::function<void()>> cbs;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->reader_gone) return false;
            m_core->items.push_back(std::move(item));
            cbs = m_core->take_callbacks();
        }
        m_core->cv.notify_one();
        detail::fire<T>(std::move(cbs));
        return true;
    }
    // True once the Receiver is gone.
    bool receiver_gone() const {
        if (!m_core) return true;
        std::lock_guard lock(m_core->mutex);
        return m_core->reader_gone;
    }
    // Releases this Sender now (as its destructor would).
    void reset() {
        if (!m_core) return;
        auto core = std::move(m_core);
        std::pair<std::function<void()>, std::function<void()>> cbs;
        {
            std::lock_guard lock(core->mutex);
            if (--core->senders != 0) return;
            cbs = core->take_callbacks();
        }
        core->cv.notify_all();
        detail::fire<T>(std::move(cbs));
    }

private:
    void attach() {
        if (!m_core) return;
        std::lock_guard lock(m_core->mutex);
        ++m_core->senders;
    }
    std::shared_ptr<detail::QueueCore<T>> m_core;
};

// Wakes a Receiver that blocks in pop()/pop_until(); any thread.
template <class T>
class Waker {
public:
    explicit Waker(std::shared_ptr<detail::QueueCore<T>> core) : m_core(std::move(core)) {}
    void wake() const {
        {
            std::lock_guard lock(m_core->mutex);
            m_core->woken = true;
        }
        m_core->cv.notify_all();
    }

private:
    std::shared_ptr<detail::QueueCore<T>> m_core;
};

template <class T>
class Receiver {
public:
    struct Popped {
        Wait status;
        std::optional<T> item; // set for Wait::Item
    };

    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : m_core(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!m_core) return;
        std::deque<T> dropped; // destroyed outside the lock
        std::lock_guard lock(m_core->mutex);
        m_core->reader_gone = true;
        m_core->armed = nullptr;
        m_core->notify = nullptr;
        dropped.swap(m_core->items);
    }

    // Next item without waiting: Item, Closed (no senders, nothing left) or
    // Timeout (nothing yet).
    Popped try_pop() { return pop_until(std::chrono::steady_clock::time_point::min()); }
    // Blocks until an item, the close or a wake-up.
    Popped pop() { return pop_until(std::chrono::steady_clock::time_point::max()); }
    // Blocks until an item, the close, a wake-up or the deadline.
    Popped pop_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_core->mutex);
        for (;;) {
            if (!m_core->items.empty()) {
                Popped p{Wait::Item, std::move(m_core->items.front())};
                m_core->items.pop_front();
                return p;
            }
            if (m_core->senders == 0) return {Wait::Closed, std::nullopt};
            if (std::exchange(m_core->woken, false)) return {Wait::Woken, std::nullopt};
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                m_core->cv.wait(lock);
            } else if (m_core->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                       m_core->items.empty() && m_core->senders != 0 && !m_core->woken) {
                return {Wait::Timeout, std::nullopt};
            }
        }
    }
    // One-shot: fn runs once an item or the close is there, at once on this
    // thread when it already is, else on the thread that sends or releases
    // the last Sender. fn must be short (post the real work elsewhere).
    void arm(std::function<void()> fn) {
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->items.empty() && m_core->senders != 0) {
                m_core->armed = std::move(fn);
                return;
            }
        }
        fn();
    }
    // Persistent: fn runs after every send and at the close, on that thread
    // (for readers that wait in their own poll loop, e.g. on an eventfd).
    void set_notify(std::function<void()> fn) {
        std::lock_guard lock(m_core->mutex);
        m_core->notify = std::move(fn);
    }
    Waker<T> waker() const { return Waker<T>(m_core); }

private:
    std::shared_ptr<detail::QueueCore<T>> m_core;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

} // namespace qarn::runtime
