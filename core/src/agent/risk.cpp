#include "agent/risk.hpp"

#include "agent/option_rules.hpp"
#include "agent/shell_words.hpp"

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

// The program a command word names: a listed name, bare or in one of the
// system's bin folders. Empty for anything else (./ls, ~/bin/ls, ../ls).
std::string_view program_name(std::string_view word) {
    std::size_t slash = word.rfind('/');
    std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (slash != std::string_view::npos &&
        !in(word.substr(0, slash), {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin"}))
        return {};
    if (std::find(kReadOnlyPrograms.begin(), kReadOnlyPrograms.end(), name) == kReadOnlyPrograms.end()) return {};
    return name;
}

// Reading a file on standard input, and output sent to /dev/null or joined
// with the other output stream.
bool harmless(const Redirection& r) {
    if (r.target.expands) return false;
    const std::string& t = r.target.text;
    switch (r.op) {
    case RedirectOp::In:
        return (r.fd == -1 || r.fd == 0) && !t.empty();
    case RedirectOp::Out:
    case RedirectOp::Append:
        return (r.fd == -1 || r.fd == 1 || r.fd == 2) && t == "/dev/null";
    case RedirectOp::Both:
    case RedirectOp::BothAppend:
        return t == "/dev/null";
    case RedirectOp::Dup:
        return (r.fd == -1 || r.fd == 1 || r.fd == 2) && (t == "1" || t == "2");
    }
    return false;
}

// find reads the pattern of these tests itself: a glob written there
// unquoted is sent quoted, as find's pattern, never as file names.
bool find_pattern(const SimpleCommand& c, std::size_t i) {
    return i >= 2 && !c.words[i].parameter && program_name(c.words.front().text) == "find" &&
           in(c.words[i - 1].text,
              {"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-lname", "-ilname"});
}

bool command_reads_only(const SimpleCommand& c) {
    if (c.words.empty() || c.words.front().expands) return false;
    if (!std::all_of(c.redirections.begin(), c.redirections.end(), harmless)) return false;
    std::string_view program = program_name(c.words.front().text);
    if (program.empty()) return false;
    Words args;
    GlobUse globs = globs_allowed(program);
    for (std::size_t i = 1; i < c.words.size(); ++i) {
        const ShellWord& w = c.words[i];
        if (w.expands && !find_pattern(c, i) && (globs == GlobUse::None || (!w.bounded && globs != GlobUse::Any)))
            return false;
        args.push_back(w.text);
    }
    return arguments_pass(program, args);
}

// A word as the check read it: its own spelling, or all of it literal
// where the program takes the text itself.
std::string checked_spelling(const SimpleCommand& c, std::size_t i) {
    return find_pattern(c, i) ? spell_literal(c.words[i].text) : c.words[i].spelled;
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

std::optional<std::string> read_only_line(std::string_view line) {
    auto commands = parse_simple_commands(line);
    if (!commands || commands->empty() || !std::all_of(commands->begin(), commands->end(), command_reads_only))
        return std::nullopt;
    return spell_line(*commands, checked_spelling);
}

bool is_read_only_command(std::string_view line) { return read_only_line(line).has_value(); }

} // namespace qarn::agent
