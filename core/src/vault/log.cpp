#include "vault/log.hpp"

#include "runtime/log.hpp"

namespace qarn::vault {

std::string long_text(const AnyError& e) {
    std::string out;
    for (const AnyError* link : e.chain()) {
        if (!out.empty()) out += ": ";
        out += link->display();
    }
    return out;
}

void log_warning(std::string_view message) { log::warn("qarn_core::vault", message); }

} // namespace qarn::vault
