/*
 * Turns an optional folder text into a path: an absent text and a blank one such as "  " both give
 * the default.
 */
#include "tools/tools_state.hpp"

#include "text/unicode.hpp"

namespace qarn::app {

std::filesystem::path ToolsState::log_dir(const std::optional<std::string>& dir) const {
    if (dir) {
        std::string_view trimmed = text::trim(*dir);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    return m_default_log_dir;
}

} // namespace qarn::app
