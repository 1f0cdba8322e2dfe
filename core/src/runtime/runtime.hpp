// The process's asynchronous runtime: one io_context run by
// hardware_concurrency() threads for tasks, a separate pool of threads for
// blocking work that ends soon (name look-ups, file reads, port listing),
// and fibers (fiber.hpp) for work that waits on a peer.
//
// Created on first use and never torn down: the process ends with the
// window (or _exit) without joining anything. An exception escaping a job
// is caught and written to the diagnostic log, then handed to the job's
// `failed` callback when it has one (a command answers its caller there);
// the process keeps running.
#pragma once

#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qarn::runtime {

// Called with the text of an exception that escaped a job, on the job's
// thread, after it was logged. An exception escaping `failed` is logged.
using Failed = std::function<void(const std::string& what)>;

// Queues a task on the task threads. Any thread; returns at once.
void spawn(std::function<void()> task, Failed failed = {});
// Queues work on the blocking pool. Any thread; returns at once. For work
// that blocks a short, bounded time only: what waits on a peer runs as a
// fiber instead.
void spawn_blocking(std::function<void()> work, Failed failed = {});
// Queues fn as a new fiber (fiber.hpp). Any thread; returns at once.
void spawn_fiber(std::function<void()> fn, Failed failed = {});
// True on a fiber's stack.
bool in_fiber();
// The task threads' io_context, for timers and sockets of .cpp files.
boost::asio::io_context& io();
// Number of task threads (at least 1).
unsigned task_threads();

namespace detail {
// Logs an exception's text and hands it to `failed` (when set).
void job_failed(const std::string& what, const Failed& failed) noexcept;
// Runs fn; an exception escaping it goes to job_failed.
void run_guarded(const std::function<void()>& fn, const Failed& failed) noexcept;
} // namespace detail

} // namespace qarn::runtime
