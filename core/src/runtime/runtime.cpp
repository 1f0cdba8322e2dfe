/*
 * Runs posted jobs on two sets of threads, one driving a shared io_context and one a pool for
 * blocking work. Both spawn functions wrap the job in run_guarded, which keeps its exceptions from
 * leaving the worker thread and passes their text to job_failed. The first use of any of the
 * public functions here creates the single Runtime.
 */
#include "runtime/runtime.hpp"

#include "runtime/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace qarn::runtime {
namespace {

constexpr std::string_view kModule = "qarn_core::runtime";

// Blocking work can sit in a library call for a while (a name look-up, a
// key derivation), so the pool is larger than the core count.
constexpr unsigned kMinBlockingThreads = 8;

class Runtime {
public:
    // hardware_concurrency() may return 0, hence the minimum of 1. With 2 task threads the pool
    // gets 8, with 16 it gets 32.
    Runtime()
        : m_threads(std::max(1u, std::thread::hardware_concurrency())),
          m_work(boost::asio::make_work_guard(m_io)),
          m_blocking(std::max(kMinBlockingThreads, 2 * m_threads)) {
        // The threads start after the work guard exists; without it run() would return as soon as
        // the context had nothing to do. Being detached, they rely on this object never being
        // destroyed.
        for (unsigned i = 0; i < m_threads; ++i) std::thread([this] { m_io.run(); }).detach();
    }
    boost::asio::io_context& io() { return m_io; }
    boost::asio::thread_pool& blocking() { return m_blocking; }
    unsigned threads() const { return m_threads; }

private:
    // Declared first because the size of m_blocking is computed from it during construction.
    unsigned m_threads;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::thread_pool m_blocking;
};

Runtime& instance() {
    // Leaked on purpose: task threads may still run while static objects are
    // destroyed at exit.
    static Runtime* rt = new Runtime();
    return *rt;
}

} // namespace

namespace detail {

void job_failed(const std::string& what, const Failed& failed) noexcept {
    try {
        // Logged before the callback runs, so the failure is recorded even when the callback
        // throws.
        log::write(log::Level::Error, kModule, "tarefa falhou: " + what);
        if (failed) failed(what);
    } catch (const std::exception& e) {
        log::write(log::Level::Error, kModule, std::string("o aviso da falha falhou: ") + e.what());
    } catch (...) {
        log::write(log::Level::Error, kModule, "o aviso da falha falhou com uma exceção desconhecida");
    }
}

void run_guarded(const std::function<void()>& fn, const Failed& failed) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        job_failed(e.what(), failed);
    } catch (...) {
        job_failed("unknown exception", failed);
    }
}

} // namespace detail

void spawn(std::function<void()> task, Failed failed) {
    // post never runs the job inside this call, so the caller may hold a lock that the task takes.
    boost::asio::post(instance().io(),
                      [t = std::move(task), f = std::move(failed)] { detail::run_guarded(t, f); });
}

void spawn_blocking(std::function<void()> work, Failed failed) {
    // When every pool thread is busy, further work waits in the queue.
    boost::asio::post(instance().blocking(),
                      [w = std::move(work), f = std::move(failed)] { detail::run_guarded(w, f); });
}

// Handlers put on this context directly bypass run_guarded and must catch their own exceptions.
boost::asio::io_context& io() { return instance().io(); }

unsigned task_threads() { return instance().threads(); }

} // namespace qarn::runtime
