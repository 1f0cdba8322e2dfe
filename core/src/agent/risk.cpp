#include "agent/risk.hpp"

#include "agent/option_rules.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qarn::agent {

const std::array<std::string_view, 112> kReadOnlyPrograms = {
    "ls", "ll", "dir", "pwd", "cat", "head", "tail", "less", "more", "grep", "egrep", "fgrep", "rg", "zgrep",
    "wc", "sort", "uniq", "cut", "tr", "column", "nl", "file", "stat", "du", "df", "free", "uptime", "w", "who",
    "whoami", "id", "groups", "hostname", "hostnamectl", "uname", "date", "timedatectl", "ps", "pgrep", "pstree",
    "top", "htop", "lscpu", "lsmem", "lsblk", "lspci", "lsusb", "lsof", "nproc", "vmstat", "iostat", "mpstat",
    "sar", "dmesg", "env", "printenv", "echo", "printf", "which", "whereis", "type", "basename", "dirname",
    "realpath", "readlink", "md5sum", "sha1sum", "sha256sum", "ss", "netstat", "ip", "ifconfig", "ping", "dig",
    "nslookup", "host", "traceroute", "tracepath", "journalctl", "last", "lastlog", "getent", "awk", "sed", "find",
    "tree", "jq", "yq", "diff", "systemctl", "service", "docker", "podman", "kubectl", "pvesh", "qm", "pct",
    "pveversion", "zpool", "zfs", "apt", "dpkg", "rpm", "dnf", "yum", "mount", "sensors", "curl", "wget", "true",
    "test", "[",
};

namespace {

using Words = std::vector<std::string_view>;

bool in(std::string_view word, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}
bool any_is(const Words& args, std::initializer_list<std::string_view> set) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return in(a, set); });
}
bool any_begins(const Words& args, std::string_view prefix) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return a.starts_with(prefix); });
}

Words split_words(std::string_view s) {
    Words out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        char32_t c = text::decode_one(s, j);
        if (text::is_white_space(c)) {
            i = j;
            continue;
        }
        std::size_t start = i;
        while (i < s.size()) {
            std::size_t k = i;
            if (text::is_white_space(text::decode_one(s, k))) break;
            i = k;
        }
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The rules of the programs that can both read and change.
bool table_rule(std::string_view prog, std::string_view sub, const Words& args) {
    if (in(prog, {"systemctl", "service"}))
        return in(sub, {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units", "list-timers",
                        "list-unit-files"});
    if (prog == "kubectl") return in(sub, {"get", "top", "logs", "version", "explain", "describe", "api-resources"});
    if (in(prog, {"docker", "podman"}))
        return in(sub, {"ps", "top", "logs", "info", "port", "stats", "images", "inspect", "version"});
    if (prog == "apt") return in(sub, {"list", "show", "search", "policy"});
    if (in(prog, {"dnf", "yum"})) return in(sub, {"list", "info", "search", "repolist"});
    if (in(prog, {"qm", "pct"})) return in(sub, {"list", "status", "config", "pending"});
    if (in(prog, {"zpool", "zfs"})) return in(sub, {"get", "list", "status", "iostat"});
    if (prog == "pvesh") return sub == "get";
    if (prog == "rpm") return any_begins(args, "-q");
    if (prog == "dpkg") return any_is(args, {"--status", "--list", "-l", "-L", "-s"});
    if (prog == "wget") return any_is(args, {"--spider", "-qO-", "-O-"});
    if (prog == "ip") return !any_is(args, {"add", "del", "set", "flush", "delete", "change", "replace"});
    if (prog == "find") return !any_is(args, {"-exec", "-execdir", "-ok", "-delete", "-fprint", "-fls"});
    if (prog == "curl") return !any_is(args, {"-o", "-O", "-X", "-d", "-T", "--data", "--output", "--request"});
    if (prog == "sed") return !any_begins(args, "-i") && !any_is(args, {"--in-place"});
    if (prog == "awk") {
        std::string joined;
        for (auto a : args) joined += (joined.empty() ? "" : " ") + std::string(a);
        return joined.find("system(") == std::string::npos;
    }
    if (in(prog, {"date", "hostname", "hostnamectl", "timedatectl"}))
        return std::all_of(args.begin(), args.end(), [](std::string_view a) { return a.starts_with("-") || a.starts_with("+"); });
    if (prog == "mount") return args.empty();
    if (prog == "ifconfig") return args.size() <= 1;
    return true;
}

bool subcommand_ok(std::string_view segment) {
    Words words = split_words(segment);
    if (words.empty()) return true;
    std::string_view word = words.front();
    Words args(words.begin() + 1, words.end());
    std::string_view prog = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
    if (!args.empty() && in(prog, {"su", "env", "sudo", "doas", "xargs"})) return false;
    if (std::find(kReadOnlyPrograms.begin(), kReadOnlyPrograms.end(), prog) == kReadOnlyPrograms.end()) return false;
    std::string_view sub;
    for (auto a : args)
        if (!a.starts_with("-")) {
            sub = a;
            break;
        }
    return table_rule(prog, sub, args) && !writes_or_executes(prog, args);
}

// Deletes every occurrence of `sink` that ends a word (followed by the end,
// white space or a separator): "ls >/dev/nullx" writes a file of that name
// and keeps its ">".
std::string delete_sink(std::string s, std::string_view sink) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, sink.size(), sink) == 0) {
            std::size_t end = i + sink.size();
            bool boundary = end == s.size() || std::string_view(" \t\n;&|)").find(s[end]) != std::string_view::npos;
            if (!boundary && end < s.size()) {
                std::size_t k = end;
                boundary = text::is_white_space(text::decode_one(s, k));
            }
            if (boundary) {
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

} // namespace

std::uint8_t risk(std::string_view tool, const json::Value& args) {
    if (in(tool, {"list_connections", "list_sessions", "read_screen"})) return 0;
    if (tool == "run_command") {
        const json::Value* command = args.is_object() ? args.find("command") : nullptr;
        return command && command->is_string() && is_read_only_command(command->str()) ? 1 : 2;
    }
    return 2;
}

bool is_read_only_command(std::string_view line) {
    std::string s(text::trim(line));
    if (s.empty()) return false;
    if (s.find('`') != std::string::npos) return false;
    for (const char* bad : {"$(", "<(", ">("})
        if (s.find(bad) != std::string::npos) return false;
    for (const char* sink : {"2>&1", "2>/dev/null", ">/dev/null", "> /dev/null"}) s = delete_sink(std::move(s), sink);
    if (s.find('>') != std::string::npos) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && std::string_view(";&|\n").find(s[i]) == std::string_view::npos) continue;
        std::string_view segment = text::trim(std::string_view(s).substr(start, i - start));
        start = i + 1;
        if (!segment.empty() && !subcommand_ok(segment)) return false;
    }
    return true;
}

} // namespace qarn::agent
