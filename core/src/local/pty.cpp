/*
 * Opens a pseudo-terminal pair, starts a command on its slave side and follows the child until it
 * is reaped. start() does its allocating before the fork and then learns over a pipe whether the
 * exec worked, so a returned pid means the program was loaded. That pid is meant for a Child,
 * whose mutex ties the reaped flag to the signals and the reaping. Waits without a sure short end
 * run outside that mutex, so hang_up() is not held up by them.
 */
#include "local/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qarn::local::pty {
namespace {

// Reads errno on entry, so call it straight after the failed call, before anything else can
// overwrite it.
AnyError errno_error(std::string_view what) { return AnyError::from_errno(errno, what); }

// errno is saved first because write() may change it. _exit() skips the exit handlers and stdio
// buffers copied from the parent, which would otherwise run or be flushed twice.
[[noreturn]] void child_failed(int report) {
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(int slave, int report, const char* program, char* const* argv, char* const* envp,
                             const char* cwd) {
    auto fail = [report] { child_failed(report); };
    // A blocked signal mask and ignored signals survive an exec, so both are reset or the shell
    // could start deaf to SIGHUP. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    // Must come before TIOCSCTTY, since only a session leader can take a controlling terminal. It
    // also makes the pid the process group id, which the kill(-m_pid) calls in Child rely on.
    if (::setsid() < 0) fail();
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail();
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(slave, fd) < 0) fail();
    // Whatever else the application holds (sockets, listeners, another
    // shell's terminal, descriptors of libraries that forgot O_CLOEXEC)
    // closes at the exec; the report pipe stays usable until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0)
        for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Comes before the exec, so a relative program path would be looked up from the new folder. A
    // failure here reaches the parent like a failed exec.
    if (cwd && ::chdir(cwd) < 0) fail();
    ::execve(program, argv, envp);
    child_failed(report);
}

// Inherited entries that the command overrides are left out, so the shell does not see two values
// for one name. The "=" test demands the whole name: for TERM, "TERM=vt100" is dropped but
// "TERMINFO=/x" stays.
std::vector<std::string> environment(const Command& command) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : command.env)
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
                replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return errno_error("posix_openpt");
    if (::grantpt(master.get()) < 0) return errno_error("grantpt");
    if (::unlockpt(master.get()) < 0) return errno_error("unlockpt");
    char name[128];
    // ptsname_r returns its error number, hence from_errno on the result.
    if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return AnyError::from_errno(err, "ptsname");
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return errno_error("open of the terminal's shell side");
    TRY(set_size(master.get(), rows, cols));
    return Pair{std::move(master), std::move(slave)};
}

Result<void> set_size(int master, std::uint16_t rows, std::uint16_t cols) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return errno_error("TIOCSWINSZ");
    return ok();
}

// Setting the flag in the same call leaves no moment in which a fork on another thread could pass
// the copy on.
Result<UniqueFd> duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return errno_error("dup");
    return copy;
}

Result<pid_t> start(int slave, const Command& command) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args{command.program.string()};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = environment(command);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const std::string program = command.program.string();
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return errno_error("pipe");
    UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return errno_error("fork");
    if (pid == 0)
        exec_child(slave, report_write.get(), program.c_str(), argv.data(), envp.data(),
                   command.cwd ? cwd.c_str() : nullptr);
    // The parent's own write end has to go, or the read below would never see the end of the pipe
    // after a successful exec.
    report_write.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return pid; // the exec closed the pipe
    int status = 0;
    // The child has reported a failure and is exiting; collecting it here leaves no zombie, as the
    // caller gets no pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (n != static_cast<ssize_t>(sizeof child_errno)) return AnyError::text("the shell's start-up failed");
    return AnyError::from_errno(child_errno, "exec");
}

void Child::wait_exit() {
    // Wait without reaping, so the process id stays ours while we take the
    // lock; then reap under the lock that hang_up() checks.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    std::lock_guard lock(m_mutex);
    // kill_and_reap() may have collected the child between the wait above and the lock.
    if (m_reaped) return;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_reaped = true;
}

// A pidfd turns readable when the process exits, even before it is reaped, so this wait takes
// nothing from wait_exit(). Without a pidfd it returns false at once instead of waiting.
bool Child::wait_exit_for(std::chrono::milliseconds limit) {
    UniqueFd watch;
    {
        // Opened under the lock, so it names our child and not a recycled id.
        std::lock_guard lock(m_mutex);
        if (m_reaped) return true;
        watch = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    }
    if (!watch) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not restart the limit: 500 ms
        // interrupted after 200 leaves about 300. Below zero it becomes 0, since a negative
        // timeout would wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{watch.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

void Child::hang_up() {
    std::lock_guard lock(m_mutex);
    if (m_reaped) return;
    ::kill(-m_pid, SIGHUP);
    ::kill(m_pid, SIGHUP);
}

// Keeps the lock while it waits, which is short because SIGKILL cannot be caught or ignored. A
// wait_exit() running meanwhile then finds the child reaped and returns.
void Child::kill_and_reap() {
    std::lock_guard lock(m_mutex);
    if (m_reaped) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_reaped = true;
}

bool Child::reaped() {
    std::lock_guard lock(m_mutex);
    return m_reaped;
}

} // namespace qarn::local::pty
