#include "runtime/fiber.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QARN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QARN_FIBER_ASAN 1
#endif
#endif
#ifdef QARN_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace qarn::runtime {

namespace ctx = boost::context;

namespace detail {
namespace {

// A fiber's own stack. Its pages are committed as they are touched; the
// guard page below it turns an overflow into a crash, not a corruption.
constexpr std::size_t kStackSize = 1 << 20;

// One fiber thread: its own io_context, run by that thread alone, so a
// fiber resumed through it always runs where it started.
class Home {
  public:
    Home() : m_work(boost::asio::make_work_guard(m_io)) {
        std::thread([this] { m_io.run(); }).detach();
    }
    boost::asio::io_context& io() { return m_io; }

  private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

Home& next_home() {
    // Leaked on purpose, like the runtime: fibers may still run at exit.
    static const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    static Home* homes = new Home[count];
    static std::atomic<unsigned> next{0};
    return homes[next.fetch_add(1, std::memory_order_relaxed) % count];
}

// AddressSanitizer keeps one stack per thread: each switch between a
// thread's own stack and a fiber's must be announced to it, or an exception
// thrown on a fiber leaves the fiber's stack poisoned and the checks of
// both stacks go wrong. Without the sanitizer these are empty.
struct StackBounds {
    const void* bottom = nullptr;
    std::size_t size = 0;
};
#ifdef QARN_FIBER_ASAN
// Before a switch to the stack `to`; `fake` keeps the leaving side's fake
// stack (none: the leaving fiber has ended).
inline void switching_to(void** fake, const StackBounds& to) {
    __sanitizer_start_switch_fiber(fake, to.bottom, to.size);
}
// On the arriving side, right after the switch; `from` gets the bounds of
// the stack that was left, when asked for.
inline void switched(void* fake, StackBounds* from) {
    __sanitizer_finish_switch_fiber(fake, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
}
#else
inline void switching_to(void**, const StackBounds&) {}
inline void switched(void*, StackBounds*) {}
#endif

// The guarded stack of a fiber, whose bounds the fiber keeps for the
// sanitizer's switch notes.
class RecordedStack {
  public:
    RecordedStack(std::size_t size, StackBounds& bounds) : m_inner(size), m_bounds(&bounds) {}
    ctx::stack_context allocate() {
        ctx::stack_context sc = m_inner.allocate();
        m_bounds->bottom = static_cast<char*>(sc.sp) - sc.size;
        m_bounds->size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept { m_inner.deallocate(sc); }

  private:
    ctx::protected_fixedsize_stack m_inner;
    StackBounds* m_bounds;
};

} // namespace

class Fiber : public std::enable_shared_from_this<Fiber> {
  public:
    Fiber(Home& home, std::function<void()> fn, Failed failed)
        : m_home(home), m_fn(std::move(fn)), m_failed(std::move(failed)), m_timer(home.io()) {}

    // Keeps the fiber alive until its function has returned (a fiber that
    // waits for ever stays parked, holding its stack but no thread).
    void start() {
        m_keep = shared_from_this();
        m_self = ctx::fiber(std::allocator_arg, RecordedStack(kStackSize, m_stack),
                            [this](ctx::fiber&& back) {
                                switched(nullptr, &m_thread_stack);
                                m_back = std::move(back);
                                body();
                                switching_to(nullptr, m_thread_stack);
                                return std::move(m_back);
                            });
        post_resume();
    }

    // Any thread: resumes a parked fiber, or makes its next park return at once.
    void wake() {
        std::lock_guard lock(m_mutex);
        if (m_parked) {
            m_parked = false;
            post_resume();
        } else {
            m_woken = true;
        }
    }
    // On the fiber, before it shows itself to the wakers of a wait.
    void arm() {
        std::lock_guard lock(m_mutex);
        m_woken = false;
    }
    // On the fiber: back to its thread until a wake or the deadline.
    void suspend(Condition::Clock::time_point deadline) {
        bool timed = deadline != Condition::Clock::time_point::max();
        if (timed) {
            m_timer.expires_at(deadline);
            m_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->wake();
            });
        }
        void* fake = nullptr;
        switching_to(&fake, m_thread_stack);
        m_back = std::move(m_back).resume();
        switched(fake, &m_thread_stack);
        if (timed) m_timer.cancel();
    }

    static thread_local Fiber* t_current;

  private:
    void post_resume() {
        boost::asio::post(m_home.io(), [self = shared_from_this()] { self->resume(); });
    }

    // On the home thread.
    void resume() {
        t_current = this;
        void* fake = nullptr;
        switching_to(&fake, m_stack);
        m_self = std::move(m_self).resume();
        switched(fake, nullptr);
        t_current = nullptr;
        if (!m_self) {
            m_keep.reset();
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_woken) {
            m_woken = false;
            post_resume();
        } else {
            m_parked = true;
        }
    }

    void body() {
        try {
            m_fn();
        } catch (const ctx::detail::forced_unwind&) {
            throw; // the stack of a fiber being destroyed unwinds through here
        } catch (const std::exception& e) {
            job_failed(e.what(), m_failed);
        } catch (...) {
            job_failed("unknown exception", m_failed);
        }
        // What the function captured goes now, on its own thread.
        m_fn = nullptr;
        m_failed = nullptr;
    }

    Home& m_home;
    std::function<void()> m_fn;
    Failed m_failed;
    boost::asio::steady_timer m_timer; // home thread only
    ctx::fiber m_self;                 // the fiber while it is not running
    ctx::fiber m_back;                 // its thread's context while it runs
    std::mutex m_mutex;
    bool m_parked = false; // switched out, waiting for a wake
    bool m_woken = false;  // a wake came while it ran
    std::shared_ptr<Fiber> m_keep;
    StackBounds m_stack;        // the fiber's own
    StackBounds m_thread_stack; // its thread's, while the fiber runs
};

thread_local Fiber* Fiber::t_current = nullptr;

} // namespace detail

void spawn_fiber(std::function<void()> fn, Failed failed) {
    std::make_shared<detail::Fiber>(detail::next_home(), std::move(fn), std::move(failed))->start();
}

bool in_fiber() { return detail::Fiber::t_current != nullptr; }

void Condition::park(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    auto self = detail::Fiber::t_current->shared_from_this();
    self->arm();
    {
        std::lock_guard guard(m_mutex);
        m_parked.push_back(self);
    }
    lock.unlock();
    self->suspend(deadline);
    {
        std::lock_guard guard(m_mutex);
        if (auto it = std::find(m_parked.begin(), m_parked.end(), self); it != m_parked.end()) m_parked.erase(it);
    }
    lock.lock();
}

void Condition::notify_all() {
    std::vector<std::shared_ptr<detail::Fiber>> parked;
    {
        std::lock_guard guard(m_mutex);
        parked = m_parked;
    }
    for (auto& f : parked)
        f->wake();
    m_cv.notify_all();
}

} // namespace qarn::runtime
