#include "vault/log.hpp"

#include <spdlog/spdlog.h>

namespace qarn::vault {

std::string long_text(const AnyError& e) {
    std::string out;
    for (const AnyError* link : e.chain()) {
        if (!out.empty()) out += ": ";
        out += link->display();
    }
    return out;
}

void log_warning(std::string_view message) {
    // A logger registered under the module's name wins, so the diagnostic
    // log can filter by module; otherwise the process's default logger.
    auto logger = spdlog::get("qarn_core::vault");
    if (!logger) logger = spdlog::default_logger();
    if (logger) logger->warn("{}", message);
}

} // namespace qarn::vault
