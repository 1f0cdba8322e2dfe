// The managed state of the session tools: the default session-log folder,
// the open session logs and the snippets.
#pragma once

#include "runtime/guarded.hpp"
#include "session_log/session_log.hpp"
#include "snippets/snippets.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qarn::app {

class ToolsState {
public:
    ToolsState(std::filesystem::path default_log_dir, SnippetStore snippets_,
               Shared<session_log::LogSet> logs_ = make_shared_guarded<session_log::LogSet>())
        : logs(std::move(logs_)), snippets(std::move(snippets_)), m_default_log_dir(std::move(default_log_dir)) {}

    // The session-log folder for a folder text: the text trimmed of white
    // space when something is left, else the default folder. Never fails;
    // creates nothing.
    std::filesystem::path log_dir(const std::optional<std::string>& dir) const;
    // The application data folder joined with "logs".
    const std::filesystem::path& default_log_dir() const { return m_default_log_dir; }

    // The open session logs; shared with the thread "session-log-flush".
    Shared<session_log::LogSet> logs;
    // The saved command snippets of "snippets.json"; the snippet commands
    // hold this lock for a whole operation, file write included.
    Guarded<SnippetStore> snippets;

private:
    std::filesystem::path m_default_log_dir;
};

} // namespace qarn::app
