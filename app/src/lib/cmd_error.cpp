/*
 * Converts an error into the parts the page receives and writes them as JSON, with a quoted
 * message as fallback.
 */
#include "lib/cmd_error.hpp"

#include "json/write.hpp"

#include <exception>

namespace qarn::app {

std::string CmdError::to_json() const {
    try {
        return "{\"parts\":" + parts_json(parts) + "}";
    } catch (const std::exception& e) {
        return json::quote(e.what());
    }
}

CmdError to_err(AnyError error) { return CmdError{describe(error)}; }

} // namespace qarn::app
