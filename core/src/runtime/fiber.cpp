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

} // namespace

class Fiber : public std::enable_shared_from_this<Fiber> {
  public:
    Fiber(Home& home, std::function<void()> fn, Failed failed)
        : m_home(home), m_fn(std::move(fn)), m_failed(std::move(failed)), m_timer(home.io()) {}

    // Keeps the fiber alive until its function has returned (a fiber that
    // waits for ever stays parked, holding its stack but no thread).
    void start() {
        m_keep = shared_from_this();
        m_self = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(kStackSize),
                            [this](ctx::fiber&& back) {
                                m_back = std::move(back);
                                body();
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
        m_back = std::move(m_back).resume();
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
        m_self = std::move(m_self).resume();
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
