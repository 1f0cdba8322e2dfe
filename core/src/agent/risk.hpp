// Risk levels of tool calls and the read-only command classifier. Pure
// functions: no state, never fail, any thread.
//
// Level 0: the call only lists or looks; 1: a run_command whose command
// line only reads; 2: everything else. The approval gate runs level 0 at
// once, level 1 at once in the "dangerous" mode, and asks otherwise, so in
// that mode is_read_only_command alone decides which shell commands run
// unseen: it errs towards "no".
#pragma once

#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::agent {

// The programs that can pass as read-only, compared exactly.
extern const std::array<std::string_view, 112> kReadOnlyPrograms;

std::uint8_t risk(std::string_view tool, const json::Value& args);

// True when the line, read as a POSIX shell reads it, is only simple
// commands joined by "|", "&&", "||", ";" or line feeds; every word is
// literal after quote removal (or a glob, tilde or $NAME word that cannot
// turn into an option, for programs whose operands are only read, and a
// glob as find's pattern); every
// redirection reads a file on standard input or sends output to /dev/null
// or to the other output stream; and every program is a listed name, bare
// or in a system bin folder, whose arguments pass its rule.
bool is_read_only_command(std::string_view line);

// For a line that is_read_only_command accepts, the line to run instead:
// the same commands rebuilt from the check's own reading, every word in
// single quotes but the glob characters, a leading tilde and the "${NAME}"
// expansions it allowed, and every operator and redirection in one plain
// spelling ("&>f" as ">f 2>&1"). Every POSIX shell, in every locale, reads
// it as the check did. Nullopt for every other line.
std::optional<std::string> read_only_line(std::string_view line);

} // namespace qarn::agent
