// The vault's diagnostic log lines.
#pragma once

#include "error/error.hpp"

#include <string>
#include <string_view>

namespace qarn::vault {

// A warning of the diagnostic log from the module "qarn_core::vault".
void log_warning(std::string_view message);

} // namespace qarn::vault
