// The line that run_command sends for a model's command line, and what its
// card shows beside the command. Pure functions, any thread.
//
// The server hands the line to the account's login shell inside
// "exec /bin/sh -c W" (ssh/exec_line.hpp), so /bin/sh reads it whatever
// that shell is: a read-only line runs as the check rebuilt it, any other
// as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::agent {

struct RunLine {
    std::string written;    // the command without the blanks and line feeds around it
    std::string line;       // what /bin/sh runs
    bool read_only = false; // is_read_only_command holds, and `line` is the rebuilt line
    // The line that runs, where it differs from the command by more than
    // quoting (a find pattern that the command left bare, for example);
    // nothing where the command as written says what runs.
    std::optional<std::string> shown;
    // Only words of kBareChars (none beginning with "%" or "=", which fish
    // and zsh expand) joined by "|", "&&", "||" and ";": every login shell,
    // POSIX or not, reads it as /bin/sh does, so it may go to the login
    // shell as it is where the server has no /bin/sh.
    bool any_shell = false;
};

// The line to send; nullopt when it cannot be sent as one word of every
// login shell: a line feed or a NUL inside it (blanks and line feeds around
// a command are dropped; between a read-only line's commands a line feed
// becomes ";").
//
// Where the server has no /bin/sh, the login shell gets `line` when it is
// any_shell, else `written`, and only after the user's approval.
std::optional<RunLine> run_line(std::string_view command);

} // namespace qarn::agent
