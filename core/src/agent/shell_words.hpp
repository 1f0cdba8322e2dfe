// A tokenizer and parser of POSIX shell command lines for the read-only
// check. It reads a line the way sh and bash do (quotes, backslashes,
// operators, comments, redirections, line continuations) and accepts only
// the plain subset: simple commands joined by "|", "&&", "||", ";" or a line
// feed, whose words have no command or arithmetic expansion and no
// parameter expansion but a plain $NAME or ${NAME}. Anything else
// (subshells, groups, functions, background jobs, here-documents, other
// "$" forms, backticks, braces, control characters, an unterminated quote,
// a line that sh and bash, or two locales, would cut differently) gives no
// parse. Each word and redirection also comes spelled for every POSIX
// shell, so that the line can be sent as the parser read it. Pure
// functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::agent {

struct ShellWord {
    std::string text;       // after quote removal; a parameter expansion as "$NAME"
    std::string spelled;    // the same word for any POSIX shell and locale: literal characters in single
                            // quotes but runs of kBareChars, bare the glob characters, a leading tilde
                            // prefix and "${NAME}"
    bool expands = false;   // an unquoted glob character, a leading tilde or a parameter: the shell may replace it
    bool bounded = false;   // when it expands: every replacement begins as `text` does, never with "-"
    bool parameter = false; // holds a $NAME expansion
    bool glob = false;      // holds an unquoted glob character
    // The word as the path it may name: each parameter and a leading tilde
    // prefix as "/" (their values may be any folder, the root among them),
    // the glob characters as they stand, and a quoted "*", "?" or "[" as "_".
    std::string reach;
};

// What a word may hold and still stand bare, read alike by every shell.
inline constexpr std::string_view kBareChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:=@%+,-";

// A literal word spelled for any POSIX shell: runs of kBareChars bare, the
// rest in single quotes ('a b'\''c').
std::string spell_literal(std::string_view text);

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

// How a command is joined to the next one; a line feed reads as ";".
enum class Join { End, Pipe, And, Or, Sequence };

struct SimpleCommand {
    std::vector<ShellWord> words;
    std::vector<Redirection> redirections;
    Join join = Join::End;
};

// A command's word as spell_line writes it: `spelled`, but the program word
// quoted whole where it would read as an assignment or a reserved word.
std::string spell_word(const SimpleCommand& c, std::size_t i, const std::string& spelled);

// A redirection in one plain spelling: "2>/dev/null", "<'f'", "2>&1";
// "&>f" becomes ">f 2>&1". Without a written number, none is written.
std::string spell_redirection(const Redirection& r);

// The commands as one line, each word written as `word(command, index)`
// spells it, redirections after the words in their order, joined by
// " | ", " && ", " || " and " ; ".
template <typename WordSpelling>
std::string spell_line(const std::vector<SimpleCommand>& commands, WordSpelling word) {
    std::string out;
    for (const auto& c : commands) {
        for (std::size_t i = 0; i < c.words.size(); ++i)
            out += (i ? " " : "") + spell_word(c, i, word(c, i));
        for (const auto& r : c.redirections)
            out += " " + spell_redirection(r);
        static constexpr const char* kJoins[] = {"", " | ", " && ", " || ", " ; "};
        out += kJoins[static_cast<int>(c.join)];
    }
    return out;
}

// The simple commands of the line in order, or nullopt when the line is not
// of the plain subset above or does not parse. An empty line gives none.
std::optional<std::vector<SimpleCommand>> parse_simple_commands(std::string_view line);

} // namespace qarn::agent
