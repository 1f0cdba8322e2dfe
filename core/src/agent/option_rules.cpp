#include "agent/option_rules.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qarn::agent {
namespace {

// uniq with two operands writes the second.
bool uniq_writes(const Words& args) {
    static const OptionTable table{"cdDiuz", "fsw",
                                   {"--count", "--repeated", "--ignore-case", "--unique", "--zero-terminated"},
                                   {"--skip-fields", "--skip-chars", "--check-chars"}};
    auto ops = operands(args, table);
    return !ops || ops->size() >= 2;
}

// The value of a wget -O or --output-document: anything but standard
// output writes a file.
bool wget_writes_document(const Words& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        std::string_view value;
        bool found = false;
        if (is_short_cluster(a)) {
            auto o = a.find('O', 1);
            if (o == std::string_view::npos) continue;
            found = true;
            value = o + 1 < a.size() ? a.substr(o + 1) : (i + 1 < args.size() ? args[i + 1] : "");
        } else if (long_abbrev(a, "--output-document")) {
            found = true;
            auto eq = a.find('=');
            value = eq != std::string_view::npos ? a.substr(eq + 1) : (i + 1 < args.size() ? args[i + 1] : "");
        }
        if (found && value != "-") return true;
    }
    return false;
}

// A scheme curl would speak for a word: the letters before each "://".
bool curl_scheme_ok(std::string_view a) {
    for (std::size_t at = a.find("://"); at != std::string_view::npos; at = a.find("://", at + 1)) {
        std::size_t start = at;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(a[start - 1])) || a[start - 1] == '+' ||
                             a[start - 1] == '.' || a[start - 1] == '-'))
            --start;
        if (!in(a.substr(start, at - start), {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})) return false;
    }
    // Without a scheme curl guesses one from the host's first label.
    std::string lower =
        text::to_lower(a.substr(a.starts_with("-") && a.find('=') != std::string_view::npos ? a.find('=') + 1 : 0));
    for (std::string_view guess : {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3.", "gopher.", "telnet."})
        if (lower.starts_with(guess)) return false;
    return true;
}

} // namespace

bool curl_reads_only(const Words& args) {
    if (any_cluster(args, "oOTFdXKcDJQba") ||
        any_long(args, {"--output", "--output-dir", "--remote-name", "--remote-name-all", "--remote-header-name",
                        "--upload-file", "--request", "--cookie-jar", "--cookie", "--dump-header", "--trace",
                        "--trace-ascii", "--libcurl", "--stderr", "--config", "--etag-save", "--etag-compare",
                        "--hsts", "--alt-svc", "--create-dirs", "--quote", "--append", "--engine", "--variable",
                        "--netrc-file", "--ssl-sessions", "--proto-default", "--proto-redir", "--json"}) ||
        any_begins(args, {"--data", "--form", "--expand"}))
        return false;
    // "@file" and "<file" values send a file (-H @/etc/shadow); %output{}
    // in --write-out writes one.
    if (any_contains(args, {"@", "%output"})) return false;
    return std::all_of(args.begin(), args.end(), curl_scheme_ok);
}

bool wget_reads_only(const Words& args) {
    if (!any_is(args, {"--spider", "-qO-", "-O-"})) return false;
    if (any_cluster(args, "oarNxPeipkKm") ||
        any_long(args, {"--output-file", "--append-output", "--method", "--recursive", "--mirror",
                        "--directory-prefix", "--save-cookies", "--load-cookies", "--execute", "--force-directories",
                        "--input-file", "--config", "--use-askpass", "--hsts-file", "--rejected-log",
                        "--page-requisites", "--delete-after", "--convert-links", "--backup-converted",
                        "--timestamping", "--protocol-directories"}) ||
        any_begins(args, {"--post", "--body", "--warc"}))
        return false;
    return !wget_writes_document(args);
}

bool awk_reads_only(const Words& args) {
    // Only -F and -v before the program text: -f and -E read the program
    // from a file, -W, -l, -i and the dump options load code or write.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-" || !a.starts_with("-")) break;
        if (a == "-F" || a == "-v") {
            if (++i >= args.size()) return false;
        } else if (!(a.starts_with("-F") || a.starts_with("-v"))) {
            return false;
        }
    }
    if (i >= args.size()) return true; // no program: a usage message
    std::string_view program = args[i];
    for (std::size_t k = i + 1; k < args.size(); ++k)
        if (args[k].starts_with("-") && args[k] != "-") return false;
    // Output redirection and pipes ("print > f", "cmd | getline"), system(),
    // gawk's @load and indirect calls, and its network files.
    for (std::string_view bad : {"system", "|", ">", "@"})
        if (program.find(bad) != std::string_view::npos) return false;
    return !any_contains(args, {"/inet"});
}

bool writes_or_executes(std::string_view program, const Words& args) {
    if (program == "rg") return any_long(args, {"--pre", "--hostname-bin"});
    if (program == "find") return any_begins(args, {"-exec", "-ok", "-delete", "-fprint", "-fls"});
    if (program == "sort") return any_cluster(args, "o") || any_long(args, {"--output", "--compress-program"});
    if (program == "uniq") return uniq_writes(args);
    if (program == "tree") return any_cluster(args, "oR") || any_long(args, {"--output"});
    if (program == "yq") return any_cluster(args, "is") || any_long(args, {"--inplace", "--in-place", "--split-exp"});
    if (program == "date") return any_cluster(args, "s") || any_long(args, {"--set"});
    if (program == "hostname") return any_cluster(args, "Fb") || any_long(args, {"--file", "--boot"});
    if (program == "journalctl")
        return any_long(args, {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--sync",
                               "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog",
                               "--cursor-file"});
    if (program == "dmesg")
        return any_cluster(args, "CcDEn") ||
               any_long(args, {"--clear", "--read-clear", "--console-off", "--console-on", "--console-level"});
    if (program == "ss") return any_cluster(args, "KD") || any_long(args, {"--kill", "--diag"});
    if (program == "sar") return any_cluster(args, "o");
    if (program == "sensors") return any_cluster(args, "s") || any_long(args, {"--set"});
    if (program == "dig") return any_cluster(args, "f");
    if (program == "file") return any_cluster(args, "C") || any_long(args, {"--compile"});
    if (program == "lastlog") return any_cluster(args, "CS") || any_long(args, {"--clear", "--set"});
    // bash's printf -v sets a variable of the shell, PATH among them.
    if (program == "printf") return any_begins(args, {"-v"});
    if (program == "less")
        return any_begins(args, {"+"}) || any_cluster(args, "oOk") ||
               any_long(args, {"--log-file", "--LOG-FILE", "--lesskey-file", "--lesskey-src", "--lesskey-content"});
    return false;
}

} // namespace qarn::agent
