// The thread "session-log-flush": every two seconds it flushes every open
// session log, writing a warning to the diagnostic log for each one that
// fails. It runs until the process ends.
#pragma once

#include "error/result.hpp"
#include "runtime/guarded.hpp"
#include "session_log/session_log.hpp"

#include <chrono>

namespace qarn::app {

inline constexpr std::chrono::milliseconds kLogFlushPeriod{2000};

// Starts the thread (detached). Fails with the system's text when no thread
// can be started.
Result<void> start_log_flush(Shared<session_log::LogSet> logs,
                             std::chrono::milliseconds period = kLogFlushPeriod);

} // namespace qarn::app
