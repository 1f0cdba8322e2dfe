#include "local/session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace qarn::local {
namespace {

constexpr std::size_t kReadBuffer = 16384;
// How long a hung-up shell has to end before its terminal is hung up too.
constexpr std::chrono::milliseconds kHangUpGrace{500};

using Clock = std::chrono::steady_clock;
using GatePtr = std::shared_ptr<runtime::OutputGate>;
using StopPtr = std::shared_ptr<UniqueFd>;

// Waits until `fd` is ready for `events` or the session is closed; false
// once closed.
bool wait_ready(int fd, short events, const StopPtr& stop) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop->get(), POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents) return false;
        return true;
    }
}

// Blocks while the page is behind; the session's end releases the gate.
void wait_for_room(const GatePtr& gate) {
    if (!gate) return;
    while (!gate->wait_open(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {}
}

// Waits until the shell's output can be read. Once the session is closed
// the shell still has the grace to say its last words (a HUP trap, a
// job's report) and end: the wait goes on until then; false when it ran out.
bool wait_output(int fd, const StopPtr& stop, std::optional<Clock::time_point>& closing) {
    for (;;) {
        int timeout = -1;
        if (closing) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*closing - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(left);
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {stop->get(), POLLIN, 0}};
        const int n = ::poll(p, closing ? 1 : 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (p[0].revents) return true;
        if (!closing && p[1].revents) closing = Clock::now() + kHangUpGrace;
    }
}

void read_loop(UniqueFd fd, runtime::Sender<events::SessionEvent> events, GatePtr gate, StopPtr stop) {
    std::string buf(kReadBuffer, '\0');
    std::optional<Clock::time_point> closing; // set once the session is closed
    for (;;) {
        wait_for_room(gate);
        if (!wait_output(fd.get(), stop, closing)) break;
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break; // EIO once no process holds the shell's side, or EOF
        // Counted before it is handed on: the page may acknowledge it at once.
        if (gate) gate->sent(static_cast<std::uint64_t>(n));
        if (!events.send(events::Output{buf.substr(0, static_cast<std::size_t>(n))})) break;
    }
    fd.reset();
    events.send(events::Closed{});
}

bool write_all(int fd, std::string_view data, const StopPtr& stop) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, stop)) return false;
            continue;
        }
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_loop(UniqueFd fd, runtime::Receiver<std::string> input, StopPtr stop) {
    for (;;) {
        auto next = input.pop();
        if (next.status == runtime::Wait::Closed) return;
        if (next.status != runtime::Wait::Item) continue;
        if (!write_all(fd.get(), *next.item, stop)) return; // later input is dropped with the receiver
    }
}

void wait_loop(std::shared_ptr<pty::Child> child, LocalSession::MasterSlot master) {
    child->wait_exit();
    master->lock()->reset(); // closes the master side; resizes do nothing from now on
}

// Starts a named thread; the system's error when it cannot. The name is set
// here rather than by the thread, so it shows as soon as the thread exists.
template <class F>
Result<void> start_thread(const char* name, F&& body) {
    try {
        std::thread t(std::forward<F>(body));
        ::pthread_setname_np(t.native_handle(), name);
        t.detach();
    } catch (const std::system_error& e) {
        return AnyError::from_errno(e.code().value(), "thread");
    }
    return ok();
}

} // namespace

std::uint16_t clamp_size(std::uint32_t n) { return static_cast<std::uint16_t>(n < 1 ? 1 : n > 1000 ? 1000 : n); }

Result<std::unique_ptr<LocalSession>> LocalSession::spawn(const ShellInfo& shell,
                                                          const std::optional<std::filesystem::path>& cwd,
                                                          std::uint32_t cols, std::uint32_t rows,
                                                          runtime::Sender<events::SessionEvent> events,
                                                          GatePtr gate) {
    pty::Pair pair = TRY(pty::open_pair(clamp_size(rows), clamp_size(cols)).code("shell.pty"));
    pty::Command command{shell.path, shell.args, cwd, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}};
    const pid_t pid = TRY(pty::start(pair.slave.get(), command).code_with("shell.spawn", [&](UserError e) {
        return std::move(e).with("shell", shell.name);
    }));
    pair.slave.reset(); // only the child keeps the shell's side open
    auto child = std::make_shared<pty::Child>(pid);
    // From here on a failure must not leave the shell running.
    auto fail = [&](AnyError error) -> Result<std::unique_ptr<LocalSession>> {
        child->kill_and_reap();
        return error;
    };
    auto reader = pty::duplicate(pair.master.get()).code("shell.pty");
    if (!reader) return fail(std::move(reader).take_error());
    auto writer = pty::duplicate(pair.master.get()).code("shell.pty");
    if (!writer) return fail(std::move(writer).take_error());
    // Non-blocking, so that neither thread can sit in a read or write that
    // close() cannot end (the flag is on the open file, shared by all three).
    ::fcntl(pair.master.get(), F_SETFL, ::fcntl(pair.master.get(), F_GETFL) | O_NONBLOCK);
    auto stop = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*stop) return fail(AnyError::from_errno(errno, "eventfd"));
    auto master = make_shared_guarded<std::optional<UniqueFd>>(std::move(pair.master));

    auto read_started = start_thread("local-pty-read", [fd = std::move(reader).take(), events = std::move(events), gate,
                                                        stop]() mutable {
        read_loop(std::move(fd), std::move(events), std::move(gate), std::move(stop));
    });
    if (!read_started) return fail(std::move(read_started).take_error());
    auto [input_tx, input_rx] = runtime::make_queue<std::string>();
    auto write_started = start_thread("local-pty-write", [fd = std::move(writer).take(), rx = std::move(input_rx),
                                                          stop]() mutable {
        write_loop(std::move(fd), std::move(rx), std::move(stop));
    });
    if (!write_started) return fail(std::move(write_started).take_error());
    auto wait_started = start_thread("local-pty-wait", [child, master] { wait_loop(child, master); });
    if (!wait_started) return fail(std::move(wait_started).take_error());
    return std::unique_ptr<LocalSession>(new LocalSession(std::move(input_tx), std::move(master), std::move(child),
                                                          std::move(gate), std::move(stop)));
}

LocalSession::~LocalSession() { close(); }

void LocalSession::write(std::string_view data) { m_input.send(std::string(data)); }

void LocalSession::resize(std::uint32_t cols, std::uint32_t rows) {
    auto slot = m_master->lock();
    if (*slot) (void)pty::set_size((*slot)->get(), clamp_size(rows), clamp_size(cols));
}

// The signal alone is not enough: bash can miss a SIGHUP that arrives just
// before it waits for input, and a program may ignore it. So the writer
// stops, the reader reads what the shell still prints until the terminal
// ends or the grace is over, and unless the shell ends within that grace
// the last descriptor of the master side closes; the kernel then hangs the
// terminal up, and whatever still reads it sees the end. The grace matters:
// bash passes the SIGHUP on to its background jobs only when it handles the
// signal itself, not when it sees its terminal gone first.
void LocalSession::close() {
    m_child->hang_up();
    m_input.reset();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_stop->get(), &one, sizeof one);
    // A reader held back by flow control must be free to see the end.
    if (m_gate) m_gate->release();
    auto hang_up_terminal = [child = m_child, master = m_master] {
        (void)child->wait_exit_for(kHangUpGrace);
        master->lock()->reset();
    };
    if (!start_thread("local-pty-hup", hang_up_terminal)) hang_up_terminal();
}

} // namespace qarn::local
