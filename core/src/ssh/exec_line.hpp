// The lines sent on a command channel. The server hands such a line to the
// account's login shell, which may be sh, bash, zsh with its glob options,
// fish, tcsh or csh; so every command is sent as "exec /bin/sh -c W", and
// the login shell's one job is to pass W on unchanged. Pure functions, any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::ssh {

// How exec() sends its command.
enum class ExecForm {
    Posix, // "exec /bin/sh -c W", in the terminal's directory when it is known
    AsIs,  // the command alone, to the login shell, in the login directory
};

// `text` as one word that POSIX shells, fish, tcsh and csh all read as the
// same characters: runs of other characters in single quotes, and "'", "\"
// and "!" outside them as \', \\ and \! (fish takes a backslash inside
// single quotes for an escape, csh expands history there). Nullopt when the
// text holds a line feed (a quote cannot span lines in csh) or a NUL.
std::optional<std::string> any_shell_word(std::string_view text);

// The command run by /bin/sh, in `dir` when there is one: a directory that
// cannot be entered fails the command with a message rather than letting it
// run elsewhere (a directory with line feeds in its name is spelled by
// printf). Nullopt when the command holds a line feed or a NUL, or the
// directory a NUL.
std::optional<std::string> posix_exec_line(const std::optional<std::string>& dir, std::string_view command);

// Whether a command's answer may say that /bin/sh is missing: the login
// shell's own failure to run it (127 from POSIX shells and fish, 1 from
// tcsh and csh) with the path in its message. A command that ran can
// answer so too; only a second try of /bin/sh alone tells.
bool may_lack_sh(std::optional<std::uint32_t> exit_status, std::string_view output);

// The command that tries /bin/sh alone: it answers 0 where /bin/sh runs.
inline constexpr const char* kShProbe = "exec /bin/sh -c :";

} // namespace qarn::ssh
