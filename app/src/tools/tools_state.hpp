// The managed state of the session tools: the default session-log folder
// and, as their subsystems join, the open session logs and the snippets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qarn::app {

class ToolsState {
public:
    explicit ToolsState(std::filesystem::path default_log_dir) : m_default_log_dir(std::move(default_log_dir)) {}

    // The session-log folder for a folder text: the text trimmed of white
    // space when something is left, else the default folder. Never fails;
    // creates nothing.
    std::filesystem::path log_dir(const std::optional<std::string>& dir) const;
    // The application data folder joined with "logs".
    const std::filesystem::path& default_log_dir() const { return m_default_log_dir; }

private:
    std::filesystem::path m_default_log_dir;
};

} // namespace qarn::app
