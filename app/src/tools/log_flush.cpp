#include "tools/log_flush.hpp"

#include "runtime/log.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qarn::app {
namespace {

constexpr std::string_view kModule = "qarn_app_lib::tools";

// One pass holds the lock for the flushes and their warnings alike.
void flush_once(Guarded<session_log::LogSet>& logs) {
    auto guard = logs.lock();
    for (const auto& [key, error] : guard->flush_all())
        log::warn(kModule, "log da sessão " + key + ": " + chain_text(error));
}

} // namespace

Result<void> start_log_flush(Shared<session_log::LogSet> logs, std::chrono::milliseconds period) {
    try {
        std::thread([logs = std::move(logs), period] {
            pthread_setname_np(pthread_self(), "session-log-flu"); // the kernel keeps 15 characters
            for (;;) {
                std::this_thread::sleep_for(period);
                flush_once(*logs);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return AnyError::text(e.what());
    }
    return ok();
}

} // namespace qarn::app
