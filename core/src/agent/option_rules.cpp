#include "agent/option_rules.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

namespace qarn::agent {
namespace {

using Words = std::vector<std::string_view>;

bool is_short_cluster(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

// A short-option word ("-ni") holding one of `letters` before the first
// letter that takes a value (the rest of the word is that value).
bool cluster_has(std::string_view a, std::string_view letters, std::string_view takes_value) {
    if (!is_short_cluster(a)) return false;
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (letters.find(a[i]) != std::string_view::npos) return true;
        if (takes_value.find(a[i]) != std::string_view::npos) return false;
    }
    return false;
}

// A long option ("--in-pl", "--output=f") that getopt would take for
// `full`: its name is a prefix of `full` at least `unique` characters long.
bool long_is(std::string_view a, std::string_view full, std::size_t unique) {
    if (!a.starts_with("--")) return false;
    std::string_view name = a.substr(0, a.find('='));
    return name.size() >= unique && full.starts_with(name);
}

struct Long {
    std::string_view full;
    std::size_t unique;
};

bool any_long(const Words& args, std::initializer_list<Long> options) {
    for (auto a : args)
        for (const auto& o : options)
            if (long_is(a, o.full, o.unique)) return true;
    return false;
}
bool any_cluster(const Words& args, std::string_view letters, std::string_view takes_value) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return cluster_has(a, letters, takes_value); });
}
bool any_begins(const Words& args, std::initializer_list<std::string_view> prefixes) {
    for (auto a : args)
        for (auto p : prefixes)
            if (a.starts_with(p)) return true;
    return false;
}

std::string unquoted(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\'' && c != '"') out += c;
    return out;
}

// The scripts of a sed command line: every -e/--expression value, else the
// first operand.
bool sed_writes(const Words& args) {
    if (any_cluster(args, "if", "el") || any_long(args, {{"--in-place", 3}, {"--file", 4}})) return true;
    std::vector<std::string> scripts;
    bool explicit_script = false;
    std::string_view operand;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (is_short_cluster(a)) {
            auto e = a.find('e', 1);
            auto l = a.find('l', 1);
            if (e != std::string_view::npos && (l == std::string_view::npos || e < l)) {
                explicit_script = true;
                if (e + 1 < a.size()) {
                    scripts.push_back(unquoted(a.substr(e + 1)));
                } else if (i + 1 < args.size()) {
                    scripts.push_back(unquoted(args[++i]));
                }
            } else if (l != std::string_view::npos && l + 1 == a.size()) {
                ++i; // the line length
            }
        } else if (long_is(a, "--expression", 3)) {
            explicit_script = true;
            if (auto eq = a.find('='); eq != std::string_view::npos) {
                scripts.push_back(unquoted(a.substr(eq + 1)));
            } else if (i + 1 < args.size()) {
                scripts.push_back(unquoted(args[++i]));
            }
        } else if (long_is(a, "--line-length", 3) && a.find('=') == std::string_view::npos) {
            ++i;
        } else if (!a.starts_with("-") && operand.empty()) {
            operand = a;
        }
    }
    if (!explicit_script && !operand.empty()) scripts.push_back(unquoted(operand));
    return std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) { return !sed_script_reads_only(s); });
}

// ip: "-batch" in any prefix form ("-b", "-ba", "--batch"), or "exec"
// anywhere ("ip netns exec", "ip vrf exec").
bool ip_writes(const Words& args) {
    for (auto a : args) {
        if (a == "exec") return true;
        std::string_view o = a.starts_with("--") ? a.substr(1) : a;
        if (o.size() >= 2 && std::string_view("-batch").starts_with(o)) return true;
    }
    return false;
}

// uniq with two operands writes the second.
bool uniq_writes(const Words& args) {
    int operands = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "-f" || a == "-s" || a == "-w" || ((long_is(a, "--skip-fields", 7) || long_is(a, "--skip-chars", 7) ||
                                                      long_is(a, "--check-chars", 3)) &&
                                                     a.find('=') == std::string_view::npos)) {
            ++i;
        } else if (a == "-" || !a.starts_with("-")) {
            ++operands;
        }
    }
    return operands >= 2;
}

bool wget_writes(const Words& args) {
    if (any_cluster(args, "oarNxPe", "OoaeiPtTwUYlQ") ||
        any_long(args, {{"--output-file", 9}, {"--append-output", 3}, {"--post-file", 7}, {"--post-data", 7},
                        {"--body-file", 7}, {"--body-data", 7}, {"--method", 4}, {"--recursive", 5},
                        {"--mirror", 4}, {"--directory-prefix", 4}, {"--save-cookies", 7}, {"--execute", 4},
                        {"--warc-file", 7}, {"--force-directories", 8}}))
        return true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // -O FILE, -OFILE, -qOFILE, --output-document=FILE: anything but standard output.
        if (is_short_cluster(a)) {
            auto o = a.find('O', 1);
            if (o == std::string_view::npos) continue;
            std::string_view value = o + 1 < a.size() ? a.substr(o + 1) : (i + 1 < args.size() ? args[i + 1] : "");
            if (value != "-") return true;
        } else if (long_is(a, "--output-document", 9)) {
            auto eq = a.find('=');
            std::string_view value = eq != std::string_view::npos ? a.substr(eq + 1) : (i + 1 < args.size() ? args[i + 1] : "");
            if (value != "-") return true;
        }
    }
    return false;
}

bool curl_writes(const Words& args) {
    return any_cluster(args, "oOTFdXKcDJ", "") ||
           any_long(args, {{"--output", 4}, {"--output-dir", 4}, {"--remote-name", 5}, {"--remote-name-all", 5},
                           {"--remote-header-name", 5}, {"--upload-file", 4}, {"--form", 4}, {"--form-string", 4},
                           {"--data", 4}, {"--data-ascii", 4}, {"--data-binary", 4}, {"--data-raw", 4},
                           {"--data-urlencode", 4}, {"--json", 4}, {"--request", 5}, {"--cookie-jar", 9},
                           {"--dump-header", 4}, {"--trace", 5}, {"--trace-ascii", 5}, {"--libcurl", 4},
                           {"--stderr", 5}, {"--config", 5}, {"--etag-save", 7}, {"--hsts", 4},
                           {"--alt-svc", 4}, {"--create-dirs", 5}}) ||
           any_begins(args, {"--data"});
}

} // namespace

bool writes_or_executes(std::string_view program, const std::vector<std::string_view>& args) {
    if (program == "sed") return sed_writes(args);
    if (program == "rg") return any_long(args, {{"--pre", 5}});
    if (program == "ip") return ip_writes(args);
    if (program == "find") return any_begins(args, {"-fprint", "-fls", "-okdir"});
    if (program == "sort")
        return any_cluster(args, "o", "ktST") || any_long(args, {{"--output", 4}, {"--compress-program", 4}});
    if (program == "uniq") return uniq_writes(args);
    if (program == "tree") return any_begins(args, {"-o"});
    if (program == "yq") return any_cluster(args, "i", "") || any_long(args, {{"--inplace", 4}, {"--in-place", 4}});
    if (program == "date") return any_cluster(args, "s", "dfrI") || any_long(args, {{"--set", 3}});
    if (program == "hostname") return any_cluster(args, "Fb", "") || any_long(args, {{"--file", 4}, {"--boot", 3}});
    if (program == "journalctl") return any_begins(args, {"--vacuum"}) || any_long(args, {{"--vacuum-size", 4}});
    if (program == "dmesg")
        return any_cluster(args, "CcDEn", "fFls") ||
               any_long(args, {{"--clear", 4}, {"--read-clear", 3}, {"--console-off", 10}, {"--console-on", 10},
                               {"--console-level", 10}});
    if (program == "ss") return any_cluster(args, "KD", "fAFN") || any_long(args, {{"--kill", 3}, {"--diag", 4}});
    if (program == "curl") return curl_writes(args);
    if (program == "wget") return wget_writes(args);
    if (program == "awk") {
        std::string joined;
        for (auto a : args) joined += (joined.empty() ? "" : " ") + std::string(a);
        for (std::size_t at = joined.find("system"); at != std::string::npos; at = joined.find("system", at + 1)) {
            std::size_t k = at + 6;
            while (k < joined.size() && std::isspace(static_cast<unsigned char>(joined[k]))) ++k;
            if (k < joined.size() && joined[k] == '(') return true;
        }
    }
    return false;
}

namespace {

struct SedParser {
    std::string_view s;
    std::size_t i = 0;

    bool end() const { return i >= s.size(); }
    char peek() const { return end() ? '\0' : s[i]; }
    void spaces() {
        while (!end() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    // Up to the unescaped delimiter, which is consumed.
    bool until(char delim) {
        while (!end()) {
            char c = s[i++];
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
    bool address() {
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++i;
            if (peek() == '~') {
                ++i;
                while (std::isdigit(static_cast<unsigned char>(peek()))) ++i;
            }
            return true;
        }
        if (peek() == '$') {
            ++i;
            return true;
        }
        if (peek() == '/' || peek() == '\\') {
            char delim = '/';
            if (s[i++] == '\\') {
                if (end()) return false;
                delim = s[i++];
            }
            if (!until(delim)) return false;
            while (peek() == 'I' || peek() == 'M') ++i;
            return true;
        }
        return true; // no address
    }
    void rest_of_line() {
        while (!end() && s[i] != '\n') ++i;
    }
    void label() {
        while (!end() && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
    }
};

} // namespace

bool sed_script_reads_only(std::string_view script) {
    SedParser p{script};
    for (;;) {
        while (!p.end() && (std::isspace(static_cast<unsigned char>(p.peek())) || p.peek() == ';')) ++p.i;
        if (p.end()) return true;
        if (!p.address()) return false;
        p.spaces();
        if (p.peek() == ',') {
            ++p.i;
            p.spaces();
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
        case '{':
        case '}':
        case '#':
            if (c == '#') p.rest_of_line();
            break;
        case 's': {
            if (p.end() || p.peek() == '\n' || p.peek() == '\\') return false;
            char delim = p.s[p.i++];
            if (!p.until(delim) || !p.until(delim)) return false;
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
            p.rest_of_line();
            break;
        case 'b':
        case 't':
        case 'T':
        case ':':
            p.label();
            break;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
            p.spaces();
            while (std::isdigit(static_cast<unsigned char>(p.peek()))) ++p.i;
            break;
        default:
            if (std::string_view("pPnNdDhHgGxz=F").find(c) == std::string_view::npos) return false; // e, w, W among them
        }
    }
}

} // namespace qarn::agent
