#include "agent/option_rules.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qarn::agent {
namespace {

// The scheme a word names as curl and wget read a URL: letters, digits,
// "+", "." and "-" after a first letter, up to a colon (lower-cased).
// Empty when the word has none, so the program takes the default.
std::string url_scheme(std::string_view word) {
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return {};
    std::size_t i = 1;
    while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '+' ||
                               word[i] == '.' || word[i] == '-'))
        ++i;
    return i < word.size() && word[i] == ':' ? text::to_lower(word.substr(0, i)) : std::string();
}

// A URL that speaks HTTP: the scheme http or https, or none and a host
// from which the program does not guess another protocol; no blanks.
bool http_url(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return false;
    std::string scheme = url_scheme(url);
    if (!scheme.empty()) return scheme == "http" || scheme == "https";
    std::string lower = text::to_lower(url);
    for (std::string_view guess : {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3.", "gopher.", "telnet."})
        if (lower.starts_with(guess)) return false;
    return true;
}

// The values of an option in every spelling the table allows ("-xV",
// "-x V", "--name V", "--name=V"), for options that are in the table.
Words option_values(const Words& args, char letter, std::string_view long_name) {
    Words out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") break;
        if (a.starts_with("--")) {
            std::size_t eq = a.find('=');
            if (a.substr(0, eq) != long_name) continue;
            if (eq != std::string_view::npos)
                out.push_back(a.substr(eq + 1));
            else if (i + 1 < args.size())
                out.push_back(args[++i]);
        } else if (is_short_cluster(a) && letter != 0) {
            std::size_t at = a.find(letter, 1);
            if (at == std::string_view::npos) continue;
            if (at + 1 < a.size())
                out.push_back(a.substr(at + 1));
            else if (i + 1 < args.size())
                out.push_back(args[++i]);
        }
    }
    return out;
}

const OptionTable kCurl{
    "sSLIikvf46gNGjql#",
    "HAemurxwYy",
    {"--silent", "--show-error", "--location", "--head", "--include", "--insecure", "--verbose", "--fail",
     "--fail-with-body", "--ipv4", "--ipv6", "--globoff", "--no-buffer", "--progress-bar", "--compressed", "--get",
     "--http1.0", "--http1.1", "--http2", "--http2-prior-knowledge", "--no-progress-meter", "--tcp-nodelay",
     "--no-keepalive", "--path-as-is", "--raw", "--tlsv1.2", "--tlsv1.3", "--list-only", "--disable",
     "--junk-session-cookies"},
    {"--header", "--user-agent", "--referer", "--max-time", "--connect-timeout", "--user", "--range", "--proxy",
     "--write-out", "--max-redirs", "--retry", "--retry-delay", "--retry-max-time", "--url", "--limit-rate",
     "--speed-limit", "--speed-time", "--max-filesize", "--noproxy"},
};

const OptionTable kWget{
    "qvSd46",
    "OTtUnw",
    {"--quiet", "--verbose", "--no-verbose", "--server-response", "--spider", "--debug", "--inet4-only",
     "--inet6-only", "--no-check-certificate", "--https-only", "--no-proxy", "--no-dns-cache", "--no-cookies",
     "--content-on-error", "--show-progress", "--no-hsts", "--ignore-length"},
    {"--output-document", "--timeout", "--tries", "--user-agent", "--header", "--max-redirect", "--connect-timeout",
     "--read-timeout", "--dns-timeout", "--wait", "--limit-rate", "--user", "--password", "--progress",
     "--referer"},
};

const OptionTable kDig{"46dhimruv", "bcpqtxy", {}, {}};

} // namespace

bool curl_reads_only(const Words& args) {
    auto urls = operands(args, kCurl);
    if (!urls) return false;
    // "@file" and "<file" values send a file (-H @/etc/shadow); %output{}
    // in --write-out writes one.
    if (any_contains(args, {"@", "%output"})) return false;
    for (auto u : option_values(args, 0, "--url"))
        urls->push_back(u);
    // curl expands "{a,b}" and "[1-9]" in a URL unless told not to, so a
    // pattern could spell any scheme.
    bool globs = !any_cluster(args, "g") && !any_is(args, {"--globoff"});
    for (auto u : *urls)
        if (!http_url(u) || (globs && u.find_first_of("{}[]") != std::string_view::npos)) return false;
    for (auto proxy : option_values(args, 'x', "--proxy")) {
        std::string scheme = url_scheme(proxy);
        if (!in(scheme, {"", "http", "https", "socks4", "socks4a", "socks5", "socks5h"})) return false;
    }
    return true;
}

bool wget_reads_only(const Words& args) {
    if (!any_is(args, {"--spider", "-qO-", "-O-"})) return false;
    auto urls = operands(args, kWget);
    if (!urls || !std::all_of(urls->begin(), urls->end(), http_url)) return false;
    // Anything but standard output as the document writes a file.
    auto documents = option_values(args, 'O', "--output-document");
    return std::all_of(documents.begin(), documents.end(), [](std::string_view d) { return d == "-"; });
}

// nslookup reads queries from standard input when no name comes first
// (none at all, or "-"): every line of a file sent to the server named.
bool nslookup_reads_only(const Words& args) {
    for (auto a : args) {
        if (a == "-" || a == "--") return false;
        if (!a.starts_with("-")) return true;
    }
    return false;
}

// dig reads names from a file with -f ("-f -": standard input) and a key
// with -k; neither is in the table.
bool dig_reads_only(const Words& args) {
    auto ops = operands(args, kDig);
    return ops && !any_is(args, {"-", "--"});
}

bool names_other_server(std::string_view program, const Words& args) {
    if (program == "kubectl") {
        // Global flags count before and after the subcommand; pflag takes
        // no prefixes, and a short flag's value ends its cluster.
        for (auto a : args) {
            std::string_view name = a.substr(0, a.find('='));
            if (in(name, {"--server", "--insecure-skip-tls-verify", "--tls-server-name", "--certificate-authority",
                          "--token", "--cache-dir"}))
                return true;
            if (short_letter(a, 's', "nolcLv")) return true;
        }
        return false;
    }
    if (program == "docker" || program == "podman") {
        for (auto a : args) {
            std::string_view name = a.substr(0, a.find('='));
            if (in(name, {"--host", "--url"}) || short_letter(a, 'H', "")) return true;
        }
        return false;
    }
    if (in(program, {"systemctl", "journalctl", "hostnamectl", "timedatectl"}))
        return any_long(args, {"--host", "--machine"}) ||
               std::any_of(args.begin(), args.end(),
                           [](std::string_view a) { return short_letter(a, 'H', "") || short_letter(a, 'M', ""); });
    return false;
}

} // namespace qarn::agent
