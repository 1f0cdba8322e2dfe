// The process's asynchronous runtime: one io_context run by
// hardware_concurrency() threads for tasks, and a separate pool of threads
// for blocking work (file and library calls that may wait).
//
// Created on first use and never torn down: the process ends with the
// window (or _exit) without joining anything. An exception escaping a task
// is caught and written to the diagnostic log; the process keeps running.
#pragma once

#include <functional>

namespace boost::asio {
class io_context;
}

namespace qarn::runtime {

// Queues a task on the task threads. Any thread; returns at once.
void spawn(std::function<void()> task);
// Queues work on the blocking pool. Any thread; returns at once.
void spawn_blocking(std::function<void()> work);
// The task threads' io_context, for timers and sockets of .cpp files.
boost::asio::io_context& io();
// Number of task threads (at least 1).
unsigned task_threads();

} // namespace qarn::runtime
