/*
 * Decides whether a sed call passes as read-only, from its arguments down to the letters of its
 * script. The arguments are scanned for options while the script text is gathered from them, and
 * that text is then walked command by command with a cursor that moves only forward. An option,
 * address or command that is not recognised refuses the whole call, and a script is accepted only
 * by reaching its end.
 */
#include "agent/option_rules.hpp"

#include <cctype>
#include <string>

namespace qarn::agent {

bool sed_reads_only(const Words& args) {
    // GNU sed takes options anywhere; the script is every -e value joined
    // by line feeds, else the first operand.
    std::string script;
    // Kept apart from the script being empty: an empty -e value still counts as a script and makes
    // the first operand an input file.
    bool explicit_script = false;
    std::optional<std::string_view> first;
    auto take = [&](std::string_view value) {
        if (explicit_script) script += '\n';
        script += value;
        explicit_script = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") {
            // After "--" only the next word can matter, as the script; any words behind it are
            // input files.
            if (!first && i + 1 < args.size()) first = args[i + 1];
            break;
        }
        if (a == "-" || !a.starts_with("-")) {
            if (!first) first = a;
        } else if (a.starts_with("--")) {
            std::size_t eq = a.find('=');
            std::string_view name = a.substr(0, eq);
            bool has_value = eq != std::string_view::npos;
            // Names are compared whole, so an abbreviation such as "--expr" is refused.
            if (in(name, {"--quiet", "--silent", "--debug", "--posix", "--regexp-extended", "--separate", "--sandbox",
                          "--unbuffered", "--null-data", "--zero-terminated"})) {
                if (has_value) return false;
            } else if (name == "--expression" || name == "--line-length") {
                if (!has_value && i + 1 >= args.size()) return false;
                std::string_view value = has_value ? a.substr(eq + 1) : args[++i];
                if (name == "--expression") take(value);
            } else {
                return false; // --in-place, --file and what this reading does not know
            }
        } else {
            for (std::size_t j = 1; j < a.size(); ++j) {
                char c = a[j];
                if (std::string_view("nrEsuz").find(c) != std::string_view::npos) continue;
                if (c != 'e' && c != 'l') return false; // -i, -f and the rest
                if (j + 1 == a.size() && i + 1 >= args.size()) return false;
                // The value is the rest of the word or else the next word: "-nep", and "-ne"
                // followed by "p", both give "p". Either way the cluster ends here.
                std::string_view value = j + 1 < a.size() ? a.substr(j + 1) : args[++i];
                if (c == 'e') take(value);
                break;
            }
        }
    }
    if (!explicit_script && first) script = std::string(*first);
    return sed_script_reads_only(script);
}

namespace {

// A cursor over the script. When until, address or label returns false, the position has no
// further use and the script is refused.
struct SedParser {
    std::string_view s;
    std::size_t i = 0;

    bool end() const { return i >= s.size(); }
    // The NUL given at the end equals none of the characters tested for, so a loop on peek() stops
    // there by itself.
    char peek() const { return end() ? '\0' : s[i]; }
    void spaces() {
        while (!end() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    // Up to the unescaped delimiter, which is consumed.
    bool until(char delim) {
        while (!end()) {
            char c = s[i++];
            // The character after a backslash is skipped whatever it is, even a delimiter or a
            // line feed: in "a\/b/" the second slash is the one that ends the text.
            if (c == '\\') {
                if (end()) return false;
                ++i;
            } else if (c == delim) {
                return true;
            } else if (c == '\n') {
                return false;
            }
        }
        return false;
    }
    // Succeeds without moving when there is no address; false means a pattern that is never
    // closed.
    bool address() {
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
            while (std::isdigit(static_cast<unsigned char>(peek())))
                ++i;
            if (peek() == '~') {
                ++i;
                while (std::isdigit(static_cast<unsigned char>(peek())))
                    ++i;
            }
            return true;
        }
        if (peek() == '$') {
            ++i;
            return true;
        }
        if (peek() == '/' || peek() == '\\') {
            char delim = '/';
            // In "\,x," the character after the backslash becomes the delimiter, so the pattern is
            // x between two commas.
            if (s[i++] == '\\') {
                if (end()) return false;
                delim = s[i++];
            }
            if (!until(delim)) return false;
            while (peek() == 'I' || peek() == 'M')
                ++i;
            return true;
        }
        return true; // no address
    }
    void rest_of_line() {
        while (!end() && s[i] != '\n')
            ++i;
    }
    // A label: up to ";" or the end of the line. Sed versions differ on
    // whether white space or "}" end it, so a label holding one fails.
    bool label() {
        spaces();
        while (!end() && s[i] != '\n' && s[i] != ';') {
            if (s[i] == ' ' || s[i] == '\t' || s[i] == '}') return false;
            ++i;
        }
        return true;
    }
};

} // namespace

bool sed_script_reads_only(std::string_view script) {
    SedParser p{script};
    for (;;) {
        while (!p.end() && (std::isspace(static_cast<unsigned char>(p.peek())) || p.peek() == ';'))
            ++p.i;
        if (p.end()) return true;
        if (!p.address()) return false;
        p.spaces();
        if (p.peek() == ',') {
            ++p.i;
            p.spaces();
            // In "2,+3p" the sign is stepped over here and address() reads the 3 as a plain
            // number, leaving "p" as the command.
            if (p.peek() == '+' || p.peek() == '~') ++p.i;
            if (!p.address()) return false;
        }
        p.spaces();
        while (p.peek() == '!') {
            ++p.i;
            p.spaces();
        }
        if (p.end()) return false;
        char c = p.s[p.i++];
        switch (c) {
        // Braces are stepped over, so the commands inside a block go through this same loop.
        case '{':
        case '}':
        case '#':
            if (c == '#') p.rest_of_line();
            break;
        case 's': {
            if (p.end() || p.peek() == '\n' || p.peek() == '\\') return false;
            char delim = p.s[p.i++];
            if (!p.until(delim) || !p.until(delim)) return false;
            // "e" and "w" are in the set so that they are refused here: as flags they run the
            // result as a command or write it to a file. In "s/a/b/2gp" all three flags pass.
            while (!p.end() && std::string_view("gpiImMe0123456789w").find(p.peek()) != std::string_view::npos) {
                if (p.peek() == 'e' || p.peek() == 'w') return false;
                ++p.i;
            }
            break;
        }
        case 'y': {
            if (p.end()) return false;
            char delim = p.s[p.i++];
            if (!p.until(delim) || !p.until(delim)) return false;
            break;
        }
        case 'a':
        case 'i':
        case 'c':
        case 'r':
        case 'R':
            // Text or a file name takes the whole line, so the ";" in "a x;d" starts no command. A
            // text line continued after a backslash is then read as commands, and passes only if
            // it reads as such.
            p.rest_of_line();
            break;
        case 'b':
        case 't':
        case 'T':
        case ':':
            if (!p.label()) return false;
            break;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
            p.spaces();
            while (std::isdigit(static_cast<unsigned char>(p.peek())))
                ++p.i;
            break;
        default:
            if (std::string_view("pPnNdDhHgGxz=F").find(c) == std::string_view::npos)
                return false; // e, w, W among them
        }
    }
}

} // namespace qarn::agent
