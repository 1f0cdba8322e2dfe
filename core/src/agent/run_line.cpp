/*
 * Chooses the exact line sent to the server's shell for a command, or refuses to send one. A
 * command that passes the read-only check goes out as the check rebuilt it, and any other goes out
 * as written, trimmed. Both paths refuse a line feed left inside, and only the read-only path
 * fills in shown and any_shell.
 */
#include "agent/run_line.hpp"

#include "agent/risk.hpp"
#include "agent/shell_words.hpp"

#include <algorithm>

namespace qarn::agent {
namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    std::size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

bool any_shell_word(std::string_view w) {
    return !w.empty() && w.front() != '%' && w.front() != '=' &&
           w.find_first_not_of(kBareChars) == std::string_view::npos;
}

bool read_alike_everywhere(std::string_view line) {
    // An empty token fails, so two spaces in a row give false. Running up to at == size lets a
    // trailing space show as an empty last token.
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t end = std::min(line.find(' ', at), line.size());
        std::string_view token = line.substr(at, end - at);
        if (!(token == "|" || token == "&&" || token == "||" || token == ";" || any_shell_word(token))) return false;
        at = end + 1;
    }
    return true;
}

} // namespace

std::optional<RunLine> run_line(std::string_view command) {
    RunLine out;
    out.written = std::string(trimmed(command));
    if (auto rebuilt = read_only_line(command)) {
        if (rebuilt->find('\n') != std::string::npos) return std::nullopt; // inside a quoted word
        out.read_only = true;
        out.line = std::move(*rebuilt);
        // The command's own words, each as it spells itself: the same line
        // unless the check spelled a word otherwise than it stands.
        auto commands = parse_simple_commands(command);
        // The parse has a value here, since read_only_line has already parsed the same command.
        std::string as_written =
            spell_line(*commands, [](const SimpleCommand& c, std::size_t i) { return c.words[i].spelled; });
        if (as_written != out.line) out.shown = out.line;
        out.any_shell = read_alike_everywhere(out.line);
        return out;
    }
    // The explicit length keeps the NUL in the set; without it the set would end before the NUL.
    if (out.written.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return std::nullopt;
    out.line = out.written;
    return out;
}

} // namespace qarn::agent
