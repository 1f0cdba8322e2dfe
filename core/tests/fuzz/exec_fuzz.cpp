// libFuzzer target for what run_command sends and answers, in modes chosen
// by the first byte:
//  0: the directory the host monitor reports, quoted into the next
//     command's line: a real directory (its names any bytes but "/" and
//     NUL) reported in a monitor block reads back as that path, and the
//     line made with it ("exec /bin/sh -c W", W entering it) runs in it
//     (pwd -P prints it) when handed to a login shell: dash, bash and one
//     of zsh, fish, tcsh and csh where installed, in the C or a UTF-8
//     locale; a directory that is gone fails the line with its message,
//     the command not run;
//  1: the answer's framing: the output as the exec keeps it (cut at its
//     cap, then made UTF-8) under a line for each flag and for where it
//     ran, in order, and cut to its first and last characters around a
//     marker that counts what was left out.
#include "fuzz_support.hpp"

#include "lib/agent_tools.hpp"
#include "monitor/monitor.hpp"
#include "ssh/exec_line.hpp"
#include "ssh/session.hpp"
#include "text/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qarn;
using qarn::fuzz::Choices;
using qarn::fuzz::fail;
namespace fs = std::filesystem;

// Made once, removed at exit; its real path (no link in it).
const std::string& scratch() {
    static const std::string dir = [] {
        static char templ[] = "/tmp/qarn-exec-fuzz-XXXXXX";
        if (!mkdtemp(templ)) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(templ, ec);
        });
        return fs::canonical(templ).string();
    }();
    return dir;
}

struct Ran {
    int status = -1; // exit status, -1 when killed or not run
    std::string out, err;
};

// `shell -c line` in /, with no input, for at most five seconds, its home
// the scratch directory (no start-up files). Spawned (vfork), not forked: a
// sanitized process is large, and a fork copies it.
Ran run(const char* shell, const std::string& line, bool utf8) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    char* const argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    const std::string home = "HOME=" + scratch();
    char* const env[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                         const_cast<char*>(utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C"), const_cast<char*>(home.c_str()),
                         nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, shell, &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("the shell cannot be started", shell);
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    for (int waited = 0; open > 0 && waited < 5000;) {
        if (::poll(fds, 2, 100) == 0) {
            waited += 100;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = open == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

void directory(std::string_view input) {
    Choices in{input};
    std::string path = scratch() + "/d";
    for (int n = in.u8() % 4 + 1; n > 0; --n) {
        std::string name;
        for (char c : in.piece(40))
            if (c != '/' && c != '\0') name += c;
        if (name.empty() || name == "." || name == "..") name = "x";
        path += "/" + name;
    }
    std::error_code ec;
    fs::remove_all(scratch() + "/d", ec);
    if (!fs::create_directories(path, ec) || ec) fail("the directory cannot be made", path);
    // As the monitor reports it: readlink's output in hex.
    const std::string block =
        "cpu 1 2 3 4 5 6 7 8\nMemTotal: 1000 kB\nMemAvailable: 500 kB\nC " + hex(path + "\n") + "\n";
    monitor::Sampler sampler;
    auto stats = sampler.push(block, monitor::Clock::now());
    if (!stats || stats->cwd != path) fail("the monitor's directory does not read back as the path", path);
    const std::string missing = path + "/gone";
    const auto line = ssh::posix_exec_line(stats->cwd, "pwd -P");
    const auto gone_line = ssh::posix_exec_line(missing, "echo ran");
    if (!line || !gone_line) fail("no line for a directory without NUL", path);
    static const std::vector<const char*> others = [] {
        std::vector<const char*> found;
        for (const char* shell : {"/bin/zsh", "/bin/fish", "/bin/tcsh", "/bin/csh"})
            if (::access(shell, X_OK) == 0) found.push_back(shell);
        return found;
    }();
    const std::uint8_t pick = in.u8();
    const bool utf8 = pick & 1;
    std::vector<const char*> shells = {"/bin/dash", "/bin/bash"};
    if (!others.empty()) shells.push_back(others[(pick >> 1) % others.size()]);
    for (const char* shell : shells) {
        const std::string where = std::string(shell) + (utf8 ? ", UTF-8" : ", C") + ": " + path;
        const Ran in_dir = run(shell, *line, utf8);
        if (in_dir.status != 0 || in_dir.out != path + "\n" || !in_dir.err.empty())
            fail("the login shell did not run the line in the reported directory",
                 where + "\n--- line\n" + *line + "\n--- out\n" + in_dir.out + "\n--- err\n" + in_dir.err);
        const Ran gone = run(shell, *gone_line, utf8);
        if (gone.status != 1 || !gone.out.empty() || gone.err != "cannot enter the directory " + missing + "\n")
            fail("a directory that is gone did not fail the line with its message",
                 where + "\n--- line\n" + *gone_line + "\n--- err\n" + gone.err);
    }
    fs::remove_all(scratch() + "/d", ec);
}

void framing(std::string_view input) {
    Choices in{input};
    const std::uint8_t flags = in.u8();
    const std::int64_t secs = in.u8() % 120 + 1;
    const std::size_t times = in.u8() % 64 + 1;
    const std::string_view unit = in.rest();
    // As the exec keeps what the server sends: cut at its cap, then UTF-8.
    std::string raw;
    for (std::size_t i = 0; i < times && raw.size() < ssh::kExecOutputCap; ++i)
        raw.append(unit);
    const bool cut = raw.size() > ssh::kExecOutputCap;
    raw.resize(std::min(raw.size(), ssh::kExecOutputCap));
    ssh::ExecOutput out;
    out.output = text::sanitize_utf8(raw);
    out.timed_out = flags & 2;
    out.truncated = cut || (flags & 4);
    out.in_login_directory = flags & 8;
    const auto form = flags & 16 ? ssh::ExecForm::AsIs : ssh::ExecForm::Posix;
    if (flags & 1) out.exit_status = flags >> 5;

    const std::string report = app::exec_report(out, secs, form);
    if (!text::valid_utf8(report)) fail("an answer that is not UTF-8", raw);
    std::string_view rest = report;
    auto note = [&](bool shown, const std::string& line) {
        if (!shown) return;
        if (!rest.starts_with(line + "\n")) fail("a note missing or out of order", report);
        rest.remove_prefix(line.size() + 1);
    };
    note(out.exit_status.has_value(), "exit code: " + std::to_string(out.exit_status.value_or(0)));
    note(out.timed_out, "(stopped after " + std::to_string(secs) + "s timeout)");
    note(out.truncated, "(output truncated at 64 KB)");
    note(form == ssh::ExecForm::AsIs,
         "(the server has no /bin/sh: the command ran under the login shell, in the login directory)");
    note(form == ssh::ExecForm::Posix && out.in_login_directory,
         "(the terminal's current directory is not known: the command runs in the login directory)");
    const std::size_t n = text::scalar_count(out.output);
    if (n <= 16000) {
        if (rest != out.output) fail("output within the limit not given whole", raw);
        return;
    }
    const std::string_view text = out.output;
    const std::string head(text.substr(0, text::scalar_offset(text, 4000)));
    const std::string tail(text.substr(text::scalar_offset(text, n - 12000)));
    const std::string marker = "\n[\u2026 " + std::to_string(n - 16000) + " characters omitted \u2026]\n";
    if (rest != head + marker + tail) fail("long output not cut to its first 4,000 and last 12,000 characters", report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input = qarn::fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0)
        directory(input);
    else
        framing(input);
    return 0;
}
