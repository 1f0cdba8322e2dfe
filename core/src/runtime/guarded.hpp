// Guarded<T>: a value behind a blocking mutex, reached only through a guard.
//
// A guard released while an exception unwinds the stack marks the lock
// poisoned: its holder failed half-way and the value may be inconsistent.
// lock() hands out a poisoned value all the same (the command layer keeps
// going with the data as the failed holder left it); the trust checks of
// host keys and certificates use lock_trusted() and refuse a poisoned lock.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qarn {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : m_owner(std::exchange(o.m_owner, nullptr)), m_lock(std::move(o.m_lock)), m_unwinding(o.m_unwinding) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_owner && std::uncaught_exceptions() > m_unwinding) m_owner->m_poisoned.store(true);
        }
        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Guard(Guarded& g) : m_owner(&g), m_lock(g.m_mutex), m_unwinding(std::uncaught_exceptions()) {}
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_unwinding;
    };

    template <class... A>
    explicit Guarded(A&&... args) : m_value(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free; a poisoned lock is used anyway.
    Guard lock() { return Guard(*this); }
    // Blocks until the lock is free; nullopt (lock released again) when it is poisoned.
    std::optional<Guard> lock_trusted() {
        Guard g(*this);
        if (is_poisoned()) return std::nullopt;
        return std::optional<Guard>(std::move(g));
    }
    bool is_poisoned() const { return m_poisoned.load(); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value;
};

// A Guarded value shared between owners (the registries handed to forwarders).
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... A>
Shared<T> make_shared_guarded(A&&... args) {
    return std::make_shared<Guarded<T>>(std::forward<A>(args)...);
}

} // namespace qarn
