// The vault's diagnostic log lines.
#pragma once

#include "error/error.hpp"

#include <string>
#include <string_view>

namespace qarn::vault {

// The long text form of an error: its text form, then ": " and the text of
// each cause in order ("keystore.unavailable: Cannot autolaunch D-Bus ...").
// Start-up keeps the reason the secret store is unavailable in this form.
std::string long_text(const AnyError& e);

// A warning of the diagnostic log from the module "qarn_core::vault".
void log_warning(std::string_view message);

} // namespace qarn::vault
