// A tokenizer and parser of POSIX shell command lines for the read-only
// check. It reads a line the way sh and bash do (quotes, backslashes,
// operators, comments, redirections, line continuations) and accepts only
// the plain subset: simple commands joined by "|", "&&", "||", ";" or a line
// feed, whose words have no parameter, command or arithmetic expansion.
// Anything else (subshells, groups, functions, background jobs, here-
// documents, "$", backticks, braces, control characters, an unterminated
// quote) gives no parse. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::agent {

struct ShellWord {
    std::string text;     // after quote removal
    bool expands = false; // an unquoted glob character or tilde: the shell may replace the word
    bool bounded = false; // when it expands: every replacement begins as `text` does, never with "-"
};

enum class RedirectOp {
    In,         // [n]<
    Out,        // [n]>
    Append,     // [n]>>
    Both,       // &>
    BothAppend, // &>>
    Dup,        // [n]>&
};

struct Redirection {
    int fd = -1; // -1: not written
    RedirectOp op = RedirectOp::In;
    ShellWord target;
};

struct SimpleCommand {
    std::vector<ShellWord> words;
    std::vector<Redirection> redirections;
};

// The simple commands of the line in order, or nullopt when the line is not
// of the plain subset above or does not parse. An empty line gives none.
std::optional<std::vector<SimpleCommand>> parse_simple_commands(std::string_view line);

} // namespace qarn::agent
