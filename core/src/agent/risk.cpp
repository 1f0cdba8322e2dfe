#include "agent/risk.hpp"

#include "agent/option_rules.hpp"
#include "agent/shell_words.hpp"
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

bool glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// Whether one of the first two folders of an absolute path is a pattern
// ("/Pro?/", "/*/fd/0"): from the root, those lead to /proc and /dev.
bool top_folders_match_any(std::string_view path) {
    if (!path.starts_with("/")) return false; // under the current folder
    int folders = 0;
    for (std::size_t at = 0; at < path.size() && folders < 2;) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) return false; // the last name is no folder
        std::string_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (std::any_of(name.begin(), name.end(), glob_char)) return true;
        ++folders;
    }
    return false;
}

// A path that may open a device or another process's files: anything
// under /dev but /dev/null (a device acts when opened, and some never end),
// and /proc's links to open files and roots. A word is judged by what it
// may name (ShellWord::reach): a parameter or a tilde may stand for any
// folder; a pattern counts when it could match one of those, whatever its
// letters' case: one under /proc or /dev, one whose first two folders hold
// a pattern, one that climbs with "..".
bool may_open_device(const ShellWord& w) {
    std::string_view t = w.reach;
    for (std::size_t at = t.find("/dev/"); at != std::string_view::npos; at = t.find("/dev/", at + 1))
        if (t.substr(at) != "/dev/null") return true;
    if (t.find("/proc/") != std::string_view::npos)
        for (std::string_view link : {"/fd", "/root", "/cwd", "/map_files"})
            if (t.find(link) != std::string_view::npos) return true;
    if (!w.expands) return false;
    if (t.find("..") != std::string_view::npos) return true;
    if (!w.glob) return false;
    const std::string lower = text::to_lower(t);
    if (lower.find("/proc/") != std::string::npos || lower.find("/dev/") != std::string::npos) return true;
    return top_folders_match_any(t);
}

// Programs that only look at a name or its metadata, never opening the
// file: a device as their operand does nothing.
bool looks_only(std::string_view program, const Words& args) {
    if (in(program, {"ls", "ll", "dir", "stat", "df", "lsblk", "lsof", "realpath", "readlink", "basename",
                     "dirname", "echo", "which", "whereis", "type", "test", "["}))
        return true;
    if (program == "du") return !any_long(args, {"--files0-from"});
    if (program == "find") return !any_is(args, {"-files0-from"});
    return false;
}

// Where grep's pattern is among the command's words, when only flags come
// before it (npos otherwise): a pattern such as "/dev/sd" names no file.
// Only literal words count: a shell pattern can move the place.
std::size_t grep_pattern(std::string_view program, const SimpleCommand& c) {
    if (!in(program, {"grep", "egrep", "fgrep", "zgrep"})) return std::string_view::npos;
    for (std::size_t i = 1; i < c.words.size(); ++i) {
        const ShellWord& w = c.words[i];
        if (w.expands) return std::string_view::npos;
        std::string_view a = w.text;
        if (!a.starts_with("-")) return i;
        if (!is_short_cluster(a) || a.find_first_not_of("rRinvclLwxsqHhEFGPoabTUzZIy", 1) != std::string_view::npos)
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

// Reading a file on standard input, and output sent to /dev/null or joined
// with the other output stream.
bool harmless(const Redirection& r) {
    if (r.target.expands) return false;
    const std::string& t = r.target.text;
    switch (r.op) {
    case RedirectOp::In:
        return (r.fd == -1 || r.fd == 0) && !t.empty() && !may_open_device(r.target);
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
    if (!looks_only(program, args)) {
        std::size_t pattern = grep_pattern(program, c);
        for (std::size_t i = 1; i < c.words.size(); ++i)
            if (i != pattern && may_open_device(c.words[i])) return false;
    }
    return arguments_pass(program, args);
}

// rpm expands macros in what it reads (a package recipe on standard input among
// them), so code for its macros anywhere in the line counts.
bool feeds_rpm_macro_code(std::string_view line, const std::vector<SimpleCommand>& commands) {
    bool rpm = std::any_of(commands.begin(), commands.end(),
                           [](const SimpleCommand& c) { return program_name(c.words.front().text) == "rpm"; });
    if (!rpm) return false;
    if (rpm_macro_code(line)) return true;
    for (const auto& c : commands) {
        for (const auto& w : c.words)
            if (rpm_macro_code(w.text)) return true;
        for (const auto& r : c.redirections)
            if (rpm_macro_code(r.target.text)) return true;
    }
    return false;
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
    if (!commands || commands->empty() || !std::all_of(commands->begin(), commands->end(), command_reads_only) ||
        feeds_rpm_macro_code(line, *commands))
        return std::nullopt;
    return spell_line(*commands, checked_spelling);
}

bool is_read_only_command(std::string_view line) { return read_only_line(line).has_value(); }

} // namespace qarn::agent
