// The lines sent on a command channel, run here through every login shell
// the tests know: each passes the word on to /bin/sh unchanged, so sh runs
// the same command in the same directory whatever the login shell is.
#include "ssh/exec_line.hpp"
#include "sshd/sshd.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

struct Ran {
    int status = -1; // the exit status, -1 when killed
    std::string out; // standard output and error
};

// `shell -c line` in `dir` with a small environment, at most 10 s.
Ran run_shell(const std::string& shell, const std::string& line, const std::string& dir = "/") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::alarm(10);
        // sshd runs a login shell under its last name: busybox picks ash so.
        const std::string name = std::filesystem::path(shell).filename().string();
        const char* argv[] = {name.c_str(), "-c", line.c_str(), nullptr};
        const char* env[] = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8", nullptr};
        ::execve(shell.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(env));
        ::_exit(127);
    }
    ::close(fds[1]);
    Ran r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> login_shells() {
    return {"/bin/dash",     "/bin/bash", "/usr/bin/zsh", "/bin/mksh",
            "/usr/bin/fish", "/bin/tcsh", "/bin/bsd-csh", Sshd::busybox_ash()};
}

TEST(ExecLine, EveryLoginShellHandsTheWordToShUnchanged) {
    // Each text is printed by sh's printf from the word: the same bytes
    // must come out of every login shell.
    const std::string texts[] = {"plain",
                                 "it's",
                                 "a\\b\\\\",
                                 "'\\''",
                                 "b!#",
                                 "!!",
                                 "\\!",
                                 "!$ !-1 !echo",
                                 ";touch M;#",
                                 "$HOME `id` $(id)",
                                 "{a,b} ~ * ?",
                                 "%self =ls",
                                 "a  b\tc",
                                 "\"q\"",
                                 "'",
                                 "\\",
                                 "!",
                                 "",
                                 "\xe2\x82\xac \xbe\\ \x81'",
                                 "x\r"};
    for (const std::string& text : texts) {
        auto word = ssh::any_shell_word(text);
        ASSERT_TRUE(word) << text;
        auto inner = ssh::any_shell_word("printf %s " + std::string(*word));
        ASSERT_TRUE(inner);
        for (const auto& shell : login_shells()) {
            Ran r = run_shell(shell, "exec /bin/sh -c " + *inner);
            EXPECT_EQ(r.status, 0) << shell << " " << text << ": " << r.out;
            EXPECT_EQ(r.out, text) << shell << " " << text;
        }
    }
}

TEST(ExecLine, ALineFeedOrANulCannotStandInTheWord) {
    for (std::string text : {std::string("a\nb"), std::string("\n"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(ssh::any_shell_word(text));
        EXPECT_FALSE(ssh::posix_exec_line(std::nullopt, text));
    }
}

// What csh and fish used to read otherwise runs with its POSIX meaning:
// "2>/dev/null" and "2>&1" redirect, "${HOME}" expands, history stays.
TEST(ExecLine, TheCommandRunsWithItsPosixMeaningInTheDirectory) {
    TempDir tmp;
    std::filesystem::permissions(tmp.path, std::filesystem::perms::all);
    const std::string names[] = {"plain", "it's !x", "back\\slash", "new\nline", "ends\n"};
    for (const auto& name : names) {
        const std::string dir = (tmp.path / name).string();
        std::filesystem::create_directory(dir);
        auto line = ssh::posix_exec_line(dir, "pwd; ls /nonexistent 2>/dev/null; echo \"${HOME}\" 2>&1 | cat; "
                                              "awk 'BEGIN { if (!seen[1]++) print \"b!#\" }'");
        ASSERT_TRUE(line) << name;
        for (const auto& shell : login_shells()) {
            Ran r = run_shell(shell, *line);
            EXPECT_EQ(r.out, dir + "\n/tmp\nb!#\n") << shell << " " << name;
            EXPECT_EQ(r.status, 0) << shell << " " << name;
        }
    }
    // A directory that cannot be entered: the message, status 1, nothing run.
    const std::string gone = (tmp.path / "gone\nit's").string();
    auto line = ssh::posix_exec_line(gone, "touch marker");
    ASSERT_TRUE(line);
    for (const auto& shell : login_shells()) {
        Ran r = run_shell(shell, *line, tmp.path.string());
        EXPECT_EQ(r.out, "cannot enter the directory " + gone + "\n") << shell;
        EXPECT_EQ(r.status, 1) << shell;
        EXPECT_FALSE(std::filesystem::exists(tmp.path / "marker")) << shell;
    }
}

// The login shell's own failure to run a missing /bin/sh, as each shell
// words it, may say that sh is missing; what sh's commands answer mostly
// does not.
TEST(ExecLine, AMissingShellIsToldByTheLoginShellsFailure) {
    for (const auto& shell : login_shells()) {
        Ran r = run_shell(shell, "exec /nonexistent/bin/sh -c :");
        // The probe names /bin/sh itself; here a missing path stands for it.
        std::string out = r.out;
        for (std::size_t at; (at = out.find("/nonexistent/bin/sh")) != std::string::npos;)
            out.replace(at, 19, "/bin/sh");
        EXPECT_TRUE(ssh::may_lack_sh(static_cast<std::uint32_t>(r.status), out)) << shell << ": " << r.out;
    }
    EXPECT_FALSE(ssh::may_lack_sh(1u, "grep: x: No such file or directory\n"));
    EXPECT_FALSE(ssh::may_lack_sh(0u, "/bin/sh: not found\n"));
    EXPECT_FALSE(ssh::may_lack_sh(std::nullopt, "/bin/sh: not found\n"));
    EXPECT_FALSE(ssh::may_lack_sh(2u, "/bin/sh: 1: Syntax error\n"));
}

} // namespace
} // namespace qarn::test
