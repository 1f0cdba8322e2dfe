#include "ssh/exec_line.hpp"

#include "ssh/session.hpp"

#include <cstdint>

namespace qarn::ssh {

std::optional<std::string> any_shell_word(std::string_view text) {
    std::string out;
    bool open = false;
    for (char c : text) {
        if (c == '\n' || c == '\0') return std::nullopt;
        if (c == '\'' || c == '\\' || c == '!') {
            if (open) out += '\'';
            open = false;
            out += '\\';
            out += c;
            continue;
        }
        if (!open) out += '\'';
        open = true;
        out += c;
    }
    if (open) out += '\'';
    return out.empty() ? "''" : out;
}

namespace {

// A text as printf's %b argument, for sh: no line feed in it.
std::string printf_b(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return shell_quote(out);
}

// Into `dir`, or a message and exit status 1 when it cannot be entered.
std::string enter(const std::string& dir) {
    const std::string message = "cannot enter the directory " + dir;
    if (dir.find('\n') == std::string::npos)
        return "cd " + shell_quote(dir) + " 2>/dev/null || { printf '%s\\n' " + shell_quote(message) +
               " >&2; exit 1; }; ";
    // Spelled by printf, which W may hold; "/." keeps the line feeds at its
    // end from the command substitution.
    return "cd \"$(printf '%b/.' " + printf_b(dir) + ")\" 2>/dev/null || { printf '%b\\n' " + printf_b(message) +
           " >&2; exit 1; }; ";
}

} // namespace

std::optional<std::string> posix_exec_line(const std::optional<std::string>& dir, std::string_view command) {
    if (dir && dir->find('\0') != std::string::npos) return std::nullopt;
    auto word = any_shell_word((dir ? enter(*dir) : std::string()) + std::string(command));
    if (!word) return std::nullopt;
    return "exec /bin/sh -c " + *word;
}

bool may_lack_sh(std::optional<std::uint32_t> exit_status, std::string_view output) {
    return exit_status && (*exit_status == 127 || *exit_status == 1) && output.size() < 4096 &&
           output.find("/bin/sh") != std::string_view::npos;
}

} // namespace qarn::ssh
