// Wiping what a parsed document holds: its texts may be secrets (the vault
// body, a command's password argument). The reader itself sizes every text
// before it fills it and wipes what a growing list leaves behind, so the
// texts of the finished document are the only copies.
#pragma once

#include "json/value.hpp"

namespace qarn::json {

// Zeroes every string value of the document (member names are left), so
// that nothing of them reaches the heap when it is released.
void wipe_strings(const Value& v);

} // namespace qarn::json
