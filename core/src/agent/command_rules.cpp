#include "agent/option_rules.hpp"

#include "text/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qarn::agent {
namespace {

// The subcommand: the first operand, every option before it known and its
// value skipped. Empty when an option is unknown or there is none.
std::string_view subcommand(const Words& args, const OptionTable& table, Scan scan) {
    auto ops = operands(args, table, scan);
    return ops && !ops->empty() ? ops->front() : std::string_view();
}

const OptionTable kSystemctl{
    "alrqfhiT",
    "tspPno",
    {"--all", "--full", "--recursive", "--reverse", "--after", "--before", "--with-dependencies", "--show-types",
     "--value", "--failed", "--user", "--system", "--global", "--no-pager", "--no-legend", "--quiet",
     "--no-ask-password", "--plain", "--no-block", "--no-wall", "--no-reload", "--help", "--version"},
    {"--type", "--state", "--property", "--signal", "--lines", "--output"},
};
const OptionTable kKubectl{
    "h",
    "nsv",
    {"--insecure-skip-tls-verify", "--match-server-version", "--warnings-as-errors", "--disable-compression", "--help"},
    {"--namespace", "--context", "--cluster", "--user", "--server", "--token", "--as", "--as-group", "--as-uid",
     "--certificate-authority", "--client-certificate", "--client-key", "--request-timeout", "--tls-server-name",
     "--v", "--vmodule", "--username", "--password"},
};
const OptionTable kDocker{
    "Dv",
    "cl",
    {"--debug", "--tls", "--tlsverify", "--help", "--version"},
    {"--context", "--log-level", "--tlscacert", "--tlscert", "--tlskey"},
};
const OptionTable kPodman{"rv", "c", {"--remote", "--help", "--version"}, {"--connection", "--log-level"}};
const OptionTable kApt{
    "qysh",
    "t",
    {"--installed", "--upgradable", "--all-versions", "--manual-installed", "--full", "--names-only", "--quiet",
     "--help", "--no-all-versions"},
    {"--target-release"},
};
const OptionTable kDnf{
    "yqvCh",
    "x",
    {"--assumeyes", "--assumeno", "--quiet", "--verbose", "--cacheonly", "--help", "--installed", "--available",
     "--upgrades", "--updates", "--extras", "--obsoletes", "--recent", "--all", "--enabled", "--disabled",
     "--showduplicates"},
    {"--exclude", "--enablerepo", "--disablerepo", "--repo", "--repoid"},
};

bool first_is(const Words& args, std::initializer_list<std::string_view> verbs) {
    return !args.empty() && in(args.front(), verbs);
}

// ip [options] object [show|list|get ...]: full option names only (ip
// takes any prefix, and some prefixes name two options), and the common
// objects; a command other than show, list or get changes something or
// runs something (ip netns exec, ip -batch).
bool ip_reads_only(const Words& args) {
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        std::string_view a = args[i];
        if (in(a, {"-4", "-6", "-s", "-stats", "-d", "-details", "-br", "-brief", "-j", "-json", "-p", "-pretty",
                   "-o", "-oneline", "-c", "-color", "-h", "-human", "-N", "-Numeric", "-family"})) {
            if (a == "-family" && ++i >= args.size()) return false;
            continue;
        }
        if (a == "-n" || a == "-netns") {
            if (++i >= args.size()) return false;
            continue;
        }
        return false;
    }
    if (i == args.size()) return true; // a usage message
    if (!in(args[i], {"a", "addr", "address", "l", "link", "r", "route", "rule", "n", "neigh", "neighbor",
                      "neighbour", "ntable", "maddress", "mroute", "tunnel", "tuntap", "netns", "netconf", "vrf",
                      "nexthop", "stats"}))
        return false;
    return i + 1 == args.size() || in(args[i + 1], {"show", "list", "get"});
}

// rpm in query mode with the query options that only read the database;
// --specfile, --eval, --define and the like expand macros, which run code.
const OptionTable kRpm{
    "qaicdlsfgRvL",
    "",
    {"--query", "--all", "--info", "--list", "--configfiles", "--docfiles", "--licensefiles", "--state", "--file",
     "--group", "--requires", "--provides", "--conflicts", "--obsoletes", "--recommends", "--suggests",
     "--supplements", "--enhances", "--changelog", "--changes", "--scripts", "--triggers", "--triggerscripts",
     "--dump", "--last", "--whatrequires", "--whatprovides", "--whatrecommends", "--whatsuggests",
     "--whatsupplements", "--whatenhances", "--whatconflicts", "--whatobsoletes", "--filesbypkg", "--nosignature",
     "--nodigest", "--verbose", "--quiet", "--xml", "--noconfig", "--noghost", "--noartifact", "--help",
     "--version"},
    {"--qf", "--queryformat"},
};

bool rpm_reads_only(const Words& args) {
    return (any_cluster(args, "q") || any_is(args, {"--query"})) && operands(args, kRpm) &&
           std::none_of(args.begin(), args.end(), rpm_macro_code);
}

// hostname shows the name, and sets it (or the NIS domain, with -y) when
// given an operand.
const OptionTable kHostname{
    "adfhiIsyAV",
    "",
    {"--alias", "--domain", "--fqdn", "--long", "--ip-address", "--all-ip-addresses", "--all-fqdns", "--short",
     "--yp", "--nis", "--help", "--version"},
    {},
};

bool dpkg_reads_only(const Words& args) {
    for (auto a : args)
        if (a.starts_with("-") && !in(a, {"--status", "--list", "-l", "-L", "-s", "--listfiles", "--no-pager"}))
            return false;
    return any_is(args, {"--status", "--list", "-l", "-L", "-s"});
}

// date, hostnamectl, timedatectl show their setting unless given an
// operand; "-" alone and whatever follows "--" are operands. A "+" word is
// date's output format; other programs take it for an operand.
bool shows_setting(const Words& args, bool format) {
    return std::all_of(args.begin(), args.end(), [&](std::string_view a) {
        return a != "-" && a != "--" && (a.starts_with("-") || (format && a.starts_with("+")));
    });
}

} // namespace

bool rpm_macro_code(std::string_view t) {
    for (std::size_t at = t.find('%'); at != std::string_view::npos; at = t.find('%', at + 1)) {
        std::size_t i = at + 1;
        if (i < t.size() && (t[i] == '(' || t[i] == '[')) return true;
        if (i < t.size() && t[i] == '{') ++i;
        while (i < t.size() && (t[i] == '!' || t[i] == '?'))
            ++i;
        std::size_t end = i;
        while (end < t.size() && std::isalpha(static_cast<unsigned char>(t[end])))
            ++end;
        std::string name = text::to_lower(t.substr(i, end - i));
        if (in(name, {"lua", "expand", "load"})) return true;
    }
    return false;
}

bool arguments_pass(std::string_view p, const Words& args) {
    if (writes_or_executes(p, args) || names_other_server(p, args)) return false;
    if (p == "systemctl")
        return in(subcommand(args, kSystemctl, Scan::Whole), {"cat", "show", "status", "is-active", "is-failed",
                                                       "is-enabled", "list-units", "list-timers", "list-unit-files"});
    // The first operand of service is the service's name, never the action.
    if (p == "service") return false;
    if (p == "kubectl")
        return !any_begins(args, {"--kubeconfig", "--profile", "--log-file", "--log-dir"}) &&
               in(subcommand(args, kKubectl, Scan::UntilOperand),
                  {"get", "top", "logs", "version", "explain", "describe", "api-resources"});
    if (p == "docker" || p == "podman")
        return in(subcommand(args, p == "docker" ? kDocker : kPodman, Scan::UntilOperand),
                  {"ps", "top", "logs", "info", "port", "stats", "images", "inspect", "version"});
    if (p == "apt") return in(subcommand(args, kApt, Scan::Whole), {"list", "show", "search", "policy"});
    if (p == "dnf" || p == "yum") return in(subcommand(args, kDnf, Scan::Whole), {"list", "info", "search", "repolist"});
    if (p == "qm" || p == "pct") return first_is(args, {"list", "status", "config", "pending"});
    // zpool status -c and iostat -c run scripts from a folder of the user's.
    if (p == "zpool" || p == "zfs")
        return first_is(args, {"get", "list", "status", "iostat"}) && !(p == "zpool" && any_cluster(args, "c"));
    if (p == "pvesh") return first_is(args, {"get"});
    if (p == "rpm") return rpm_reads_only(args);
    if (p == "dpkg") return dpkg_reads_only(args);
    if (p == "wget") return wget_reads_only(args);
    if (p == "curl") return curl_reads_only(args);
    if (p == "ip") return ip_reads_only(args);
    if (p == "sed") return sed_reads_only(args);
    if (p == "awk") return awk_reads_only(args);
    if (p == "date") return shows_setting(args, true);
    if (p == "hostnamectl" || p == "timedatectl") return shows_setting(args, false);
    if (p == "hostname") {
        auto ops = operands(args, kHostname);
        return ops && ops->empty();
    }
    if (p == "nslookup") return nslookup_reads_only(args);
    if (p == "dig") return dig_reads_only(args);
    if (p == "test" || p == "[") return test_reads_only(args);
    if (p == "printf") return printf_reads_only(args);
    if (p == "mount" || p == "env") return args.empty();
    if (p == "ifconfig") return args.size() <= 1;
    return true;
}

// nslookup and dig are left out: their rules read the place of an operand,
// which a pattern can move (one that matches nothing vanishes under bash's
// nullglob, one that matches two names adds a word).
GlobUse globs_allowed(std::string_view p) {
    if (in(p, {"ls", "ll", "dir", "cat", "head", "tail", "grep", "egrep", "fgrep", "wc", "cut", "tr", "column", "nl",
               "stat", "du", "df", "md5sum", "sha1sum", "sha256sum", "echo", "basename", "dirname", "realpath",
               "readlink", "which", "whereis", "type", "diff"}))
        return GlobUse::Any;
    if (in(p, {"pwd", "less", "more", "rg", "sort", "file", "free", "uptime", "w", "who", "whoami", "id", "groups",
               "uname", "ps", "pgrep", "pstree", "top", "htop", "lscpu", "lsmem", "lsblk", "lspci", "lsusb", "lsof",
               "nproc", "vmstat", "iostat", "mpstat", "sar", "dmesg", "printenv", "printf", "ss", "netstat", "ping",
               "host", "traceroute", "tracepath", "journalctl", "last", "lastlog", "getent",
               "tree", "jq", "true", "test", "[", "pveversion", "sensors"}))
        return GlobUse::Bounded;
    return GlobUse::None;
}

} // namespace qarn::agent
