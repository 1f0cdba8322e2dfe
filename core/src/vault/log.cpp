/*
 * Sends vault warnings to the runtime log under one module name.
 */
#include "vault/log.hpp"

#include "runtime/log.hpp"

namespace qarn::vault {

void log_warning(std::string_view message) { log::warn("qarn_core::vault", message); }

} // namespace qarn::vault
