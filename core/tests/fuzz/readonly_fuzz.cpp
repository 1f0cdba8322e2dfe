// libFuzzer target for the read-only command check. Whenever the check
// takes a line for read-only, bash must read the line as the check did:
// `bash -n` accepts it, and bash's own dump of its simple commands holds
// exactly the commands and words that the check saw (a word the shell may
// expand, a glob, tilde or parameter, is compared by place only). The line
// that runs is the rebuilt one: it must read as the same commands to the
// check again and rebuild to itself, and bash in the C locale, bash in a
// GB18030 locale (built with localedef into the scratch folder) and dash
// must each read it as the check did. It goes to the server wrapped as
// "exec /bin/sh -c W" for whatever login shell the account has: fish, tcsh
// and csh must each hand sh exactly the text that dash does, so sh reads
// the commands that dash was seen to read.
//
// The dump runs nothing. Two restricted bashes (no "/" in command names,
// no output redirection, an empty PATH, the builtins of the list disabled)
// print the text of every simple command they reach from a DEBUG trap
// before any expansion: one skips every command (extdebug; a skipped
// command counts as a success, so it reaches what follows "&&"), the other
// lets each one fail (so it reaches what follows "||"). A third bash
// expands each text as the arguments of a function that prints them, with
// a trap that skips and reports any other command, also inside command
// substitutions (set -T). All run in a scratch folder with a time limit.
#include "agent/risk.hpp"
#include "agent/shell_words.hpp"
#include "ssh/exec_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qarn::agent::RedirectOp;
using qarn::agent::SimpleCommand;

[[noreturn]] void fail(const std::string& what, const std::string& line) {
    std::fprintf(stderr, "%s\nline: [%s]\n", what.c_str(), line.c_str());
    std::abort();
}

std::string scratch_locale();

// Made once, removed at exit; a plain array, which no destructor frees
// before the exit handler runs.
const char* scratch() {
    static char dir[] = "/tmp/qarn-readonly-fuzz-XXXXXX";
    static const bool made = [] {
        if (!mkdtemp(dir)) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)made;
    return dir;
}

struct Run {
    int status = -1;
    std::string out;
};

enum class Locale { C, Gb18030 };

// `shell` with `args`, collecting fd 3 (or standard output), at most 2 s.
Run run_shell(const char* shell, const std::vector<std::string>& args, bool fd3, Locale locale) {
    std::string lc_all = "LC_ALL=" + (locale == Locale::C ? std::string("C") : scratch_locale());
    std::string locpath = std::string("LOCPATH=") + scratch();
    const char* dir = scratch(); // made here, not in each child
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fd3 ? null : fds[1], 1);
        dup2(null, 2);
        if (fd3) dup2(fds[1], 3);
        if (chdir(dir) != 0) _exit(127);
        alarm(2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(shell));
        if (std::string_view(shell) == "/bin/bash") {
            argv.push_back(const_cast<char*>("--norc"));
            argv.push_back(const_cast<char*>("--noprofile"));
        }
        // No start-up files: fish's config, csh's .cshrc.
        if (std::string_view(shell) == "/usr/bin/fish") argv.push_back(const_cast<char*>("--no-config"));
        if (std::string_view(shell) == "/bin/tcsh" || std::string_view(shell) == "/bin/bsd-csh")
            argv.push_back(const_cast<char*>("-f"));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char* env[] = {const_cast<char*>("PATH=/nonexistent"), const_cast<char*>("HOME=/nonexistent"),
                       lc_all.data(), locpath.data(), nullptr};
        execve(shell, argv.data(), env);
        _exit(127);
    }
    close(fds[1]);
    Run r;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = status;
    return r;
}

Run bash(const std::vector<std::string>& args, bool fd3 = true, Locale locale = Locale::C) {
    return run_shell("/bin/bash", args, fd3, locale);
}

// zh_CN.GB18030 built once into the scratch folder, which LOCPATH names.
std::string scratch_locale() {
    static const std::string name = [] {
        std::string p = std::string(scratch()) + "/zh_CN.GB18030";
        std::string cmd = "localedef -f GB18030 -i zh_CN '" + p + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "localedef could not build zh_CN.GB18030\n");
            std::abort();
        }
        return std::string("zh_CN.GB18030");
    }();
    return name;
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Prints each simple command reached as "\1<length in bytes>:<text>" and a line feed
// (a failing command's error message may come between, through 2>&1).
const char* kTexts = R"(histchars=
enable -n echo printf pwd type test [ true
set -T -f -r
trap '__lc=$LC_ALL; LC_ALL=C; __n=${#BASH_COMMAND}; LC_ALL=$__lc; history -p $'"'"'\001'"'"'"$__n:$BASH_COMMAND"; __SKIP__' DEBUG
)";
const char* kWords = R"(shopt -s extdebug; set -T -f
__qd() { builtin printf '%s\0' "$#" "$@" >&3; }
__qd_body='builtin printf '\''%s\0'\'' "$#" "$@" 1>&3'
trap '[[ $BASH_COMMAND == "__qd "* || $BASH_COMMAND == "$__qd_body" ]] || { builtin printf "!\0%s\0" "$BASH_COMMAND" >&3; false; }' DEBUG
)";

void command_texts(const std::string& line, bool skip, Locale locale, std::vector<std::string>& out) {
    std::string prefix = kTexts;
    prefix.replace(prefix.find("__SKIP__"), 8, skip ? "false" : ":");
    if (skip) prefix = "shopt -s extdebug\n" + prefix;
    Run r = bash({"-c", prefix + line}, false, locale);
    if (!WIFEXITED(r.status)) fail("a bash that reads command texts did not finish", line);
    const std::string& s = r.out;
    for (std::size_t i = s.find('\1'); i != std::string::npos; i = s.find('\1', i)) {
        ++i;
        std::size_t colon = s.find(':', i);
        if (colon == std::string::npos) fail("a broken command text dump", line);
        std::size_t n = std::stoul(s.substr(i, colon - i));
        if (colon + 1 + n + 1 > s.size()) fail("a short command text dump", line);
        out.push_back(s.substr(colon + 1, n));
        i = colon + 1 + n;
    }
}

// Files that "<" opens must be there for the second bash: a relative name is
// made in the scratch folder; anything else must be a regular file already.
bool inputs_ready(const std::vector<SimpleCommand>& commands) {
    for (const auto& c : commands)
        for (const auto& r : c.redirections) {
            if (r.op != RedirectOp::In) continue;
            const std::string& t = r.target.text;
            if (t.starts_with("/")) {
                struct stat st {};
                if (stat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(t.c_str(), R_OK) != 0) return false;
            } else {
                if (t.find('/') != std::string::npos || t == "." || t == "..") return false;
                int fd = open((std::string(scratch()) + "/" + t).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0) return false;
                close(fd);
            }
        }
    return true;
}

bool same(const SimpleCommand& c, const std::vector<std::string>& words) {
    if (c.words.size() != words.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (!c.words[i].expands && c.words[i].text != words[i]) return false;
    return true;
}

using Seen = std::vector<std::vector<std::string>>;

// Parts of a dump: a count, then that many words; "!" and a text when the
// shell reached a command inside a word.
Seen read_dump(const std::string& out, const std::string& line, const char* who) {
    Seen seen;
    auto parts = split_nul(out);
    for (std::size_t i = 0; i < parts.size();) {
        if (parts[i] == "!")
            fail(std::string(who) + " found a command inside a word: " + (i + 1 < parts.size() ? parts[i + 1] : ""),
                 line);
        std::size_t n = std::stoul(parts[i]);
        if (i + 1 + n > parts.size()) fail("a short word dump", line);
        seen.emplace_back(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          parts.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
        i += 1 + n;
    }
    return seen;
}

// Both sides as sets: the same command may stand twice in a line, and
// pipeline members report in any order.
void compare(const Seen& seen, const std::vector<SimpleCommand>& commands, const std::string& line, const char* who) {
    for (const auto& w : seen)
        if (std::none_of(commands.begin(), commands.end(), [&](const SimpleCommand& c) { return same(c, w); })) {
            std::string text;
            for (const auto& x : w)
                text += "[" + x + "]";
            fail(std::string(who) + " saw a command the check did not: " + text, line);
        }
    for (const auto& c : commands)
        if (std::none_of(seen.begin(), seen.end(), [&](const auto& w) { return same(c, w); }))
            fail(std::string("the check saw a command ") + who + " did not: " +
                     (c.words.empty() ? "" : c.words.front().text),
                 line);
}

void bash_reads_as_checked(const std::string& line, const std::vector<SimpleCommand>& commands, Locale locale,
                           const char* who) {
    Run syntax = bash({"-n", "-c", line}, true, locale);
    if (!WIFEXITED(syntax.status) || WEXITSTATUS(syntax.status) != 0) fail(std::string(who) + " -n refuses the line", line);
    std::vector<std::string> texts;
    command_texts(line, true, locale, texts);
    command_texts(line, false, locale, texts);
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::string script = kWords;
    for (const auto& t : texts)
        script += "__qd " + t + "\n";
    Run words = bash({"-c", script}, true, locale);
    if (!WIFEXITED(words.status)) fail(std::string("the ") + who + " that expands words did not finish", line);
    compare(read_dump(words.out, line, who), commands, line, who);
}

bool function_name(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// dash has no DEBUG trap: every program of the line becomes a function
// that prints its words (functions come before dash's builtins), run once
// answering success and once failure, so that both sides of "&&" and "||"
// are reached. Lines with a path or "[" as a program word are left out.
void dash_reads_as_checked(const std::string& line, const std::vector<SimpleCommand>& commands) {
    std::string functions = "set -f\n__qd() { command printf '%s\\0' \"$#\" \"$@\" >&3; return $__rc; }\n";
    for (const auto& c : commands) {
        if (!function_name(c.words.front().text)) return;
        functions += c.words.front().text + "() { __qd " + c.words.front().text + " \"$@\"; }\n";
    }
    Seen seen;
    for (const char* rc : {"0", "1"}) {
        Run r = run_shell("/bin/dash", {"-c", functions + "__rc=" + rc + "\n" + line}, true, Locale::C);
        if (!WIFEXITED(r.status)) fail("dash did not finish", line);
        Seen part = read_dump(r.out, line, "dash");
        seen.insert(seen.end(), part.begin(), part.end());
    }
    compare(seen, commands, line, "dash");
}

std::string redirections_spelled(const SimpleCommand& c) {
    std::string out;
    for (const auto& r : c.redirections)
        out += qarn::agent::spell_redirection(r) + " ";
    return out;
}

// The rebuilt line, read by the check, is the same commands.
void same_commands(const std::vector<SimpleCommand>& a, const std::vector<SimpleCommand>& b, const std::string& line) {
    if (a.size() != b.size()) fail("the rebuilt line holds another number of commands", line);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].join != b[i].join || a[i].words.size() != b[i].words.size() ||
            redirections_spelled(a[i]) != redirections_spelled(b[i]))
            fail("the rebuilt line holds another command", line);
        for (std::size_t k = 0; k < a[i].words.size(); ++k)
            if (a[i].words[k].text != b[i].words[k].text || a[i].words[k].parameter != b[i].words[k].parameter)
                fail("the rebuilt line holds another word: " + b[i].words[k].text, line);
    }
}

bool has_parameter(const std::vector<SimpleCommand>& commands) {
    for (const auto& c : commands)
        for (const auto& w : c.words)
            if (w.parameter) return true;
    return false;
}

// The rebuilt line wrapped as it is sent, with printf in the place of sh:
// each login shell prints the text that sh would be given. Without a
// directory that is the rebuilt line itself; with one, what dash prints.
void login_shells_pass_it_on(const std::string& rebuilt, const std::string& line) {
    static const std::string kSh = "exec /bin/sh -c ";
    for (const std::optional<std::string>& dir :
         {std::optional<std::string>(), std::optional<std::string>("/x/it's a\\ !#\n")}) {
        auto wrapped = qarn::ssh::posix_exec_line(dir, rebuilt);
        if (!wrapped) {
            // Refused as a line with a line feed inside a word, and so never sent.
            if (rebuilt.find('\n') == std::string::npos) fail("the rebuilt line cannot be wrapped", line);
            return;
        }
        if (wrapped->rfind(kSh, 0) != 0) fail("the wrapped line does not start sh: " + *wrapped, line);
        std::string printing = "exec /usr/bin/printf %s " + wrapped->substr(kSh.size());
        Run reference = run_shell("/bin/dash", {"-c", printing}, false, Locale::C);
        if (!dir && reference.out != rebuilt) fail("dash hands sh another text: " + reference.out, line);
        for (const char* shell : {"/usr/bin/fish", "/bin/tcsh", "/bin/bsd-csh"}) {
            Run r = run_shell(shell, {"-c", printing}, false, Locale::C);
            if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || r.out != reference.out)
                fail(std::string(shell) + " hands sh another text: " + r.out + "\nwrapped: " + *wrapped, line);
        }
    }
}

} // namespace

// The locale takes seconds to build: before the first input's time starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)scratch_locale();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 400) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    auto rebuilt = qarn::agent::read_only_line(line);
    if (qarn::agent::is_read_only_command(line) != rebuilt.has_value()) fail("the check and the rebuild disagree", line);
    if (!rebuilt) return 0;
    auto commands = qarn::agent::parse_simple_commands(line);
    if (!commands || commands->empty()) fail("read-only without a parse", line);
    if (!inputs_ready(*commands)) return 0;

    // The line as written: bash reads it as the check did, but for the
    // field splitting of unquoted parameters, which the rebuilt line quotes.
    if (has_parameter(*commands)) {
        Run syntax = bash({"-n", "-c", line});
        if (!WIFEXITED(syntax.status) || WEXITSTATUS(syntax.status) != 0) fail("bash -n refuses the line", line);
    } else {
        bash_reads_as_checked(line, *commands, Locale::C, "bash");
    }

    // The line that runs.
    auto again = qarn::agent::parse_simple_commands(*rebuilt);
    if (!again) fail("the rebuilt line does not parse: " + *rebuilt, line);
    same_commands(*commands, *again, line + "\nrebuilt: " + *rebuilt);
    if (qarn::agent::read_only_line(*rebuilt) != rebuilt) fail("the rebuilt line rebuilds to another: " + *rebuilt, line);
    bash_reads_as_checked(*rebuilt, *again, Locale::C, "bash");
    bash_reads_as_checked(*rebuilt, *again, Locale::Gb18030, "bash in GB18030");
    dash_reads_as_checked(*rebuilt, *again);
    login_shells_pass_it_on(*rebuilt, line);
    return 0;
}
