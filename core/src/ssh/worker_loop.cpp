// The session task on the worker thread: one poll loop over the hop
// sockets, the jump bridges and the eventfd of the command queue.
#include "ssh/worker.hpp"

#include "runtime/log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qarn::ssh::detail {

WakeFd::WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
WakeFd::~WakeFd() {
    if (fd >= 0) ::close(fd);
}
void WakeFd::wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
void WakeFd::drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}
void WakeFd::cancel() {
    m_cancelled.store(true, std::memory_order_release);
    wake();
}

void WakeFd::asking(std::optional<std::size_t> hop) {
    auto answer = m_answer.lock();
    answer->asking = hop;
    answer->secret.reset();
}

std::optional<std::size_t> WakeFd::give(Secret secret) {
    std::optional<std::size_t> hop;
    {
        auto answer = m_answer.lock();
        hop = std::exchange(answer->asking, std::nullopt);
        if (!hop) return std::nullopt;
        answer->secret = std::move(secret);
    }
    wake();
    return hop;
}

std::optional<Secret> WakeFd::take() {
    auto answer = m_answer.lock();
    return std::exchange(answer->secret, std::nullopt);
}

namespace {

// The probe of a hop: a channel request that the server must answer. libssh
// keeps one request state per channel, so probes go on a channel whose
// other requests we hold back meanwhile, and never through the global
// request state that remote forwards use.
constexpr const char* kProbeName = "QARNVIEW_KEEPALIVE";

} // namespace

bool Worker::pump() {
    bool moved = false;
    for (std::size_t i = 0; i < m_hops.size(); ++i) {
        Hop& hop = m_hops[i];
        if (hop.bridge) {
            auto r = hop.bridge->pump();
            if (!r)
                lose(m_hops[i - 1], "o canal até " + hop.target + " falhou: " + chain_text(r.error()));
            else
                moved = moved || *r;
        }
        if (!hop.session || !hop.keepalive || hop.failed) continue;
        if (hop.driver && drive_reads(hop) == SSH_ERROR) lose(hop, lib::error(hop.session.get(), "libssh").display());
        if (ssh_get_poll_flags(hop.session.get()) & SSH_WRITE_PENDING) ssh_blocking_flush(hop.session.get(), 0);
        if (hop.probe_in_flight && ssh_channel_request_env(hop.probe, kProbeName, "1") != SSH_AGAIN) {
            // Answered (refused, as a rule): the server is there.
            hop.probe_in_flight = false;
            hop.keepalive->received(Clock::now());
        }
    }
    if (m_shell) m_shell->deliver();
    if (Chan::take_activity() > 0) moved = true;
    return moved;
}

// libssh's poll of a channel runs the packet loop only while the channel's
// buffer of that stream is empty, and the shell's output held back for the
// page stays in its buffer. The target is then driven through the shell's
// other stream and through the monitor's and the execs' channels, which
// never keep data, so the rest of the connection goes on. (Only a command
// without a terminal that floods both streams, with no other channel open,
// leaves the connection's other traffic waiting for the page.)
int Worker::poll_driver(Hop& hop) {
    int rc = ssh_channel_poll(hop.driver, 0);
    if (!m_shell || hop.driver != m_shell->get() || !m_shell->holding() || rc == SSH_ERROR) return rc;
    rc = ssh_channel_poll(hop.driver, 1);
    if (m_monitor && m_monitor->valid()) ssh_channel_poll(m_monitor->get(), 0);
    for (auto& exec : m_execs)
        if (exec->valid()) ssh_channel_poll(exec->get(), 0);
    return rc;
}

// libssh reads its socket 4 KiB per run of the packet loop, and one run of
// the loop per round costs a poll and a wake-up per 4 KiB. While a run
// fills libssh's buffer the socket holds more, as a rule, and the loop runs
// again, up to a bound per round (64 KiB: two of OpenSSH's channel
// packets), so that the other channels' copies, the monitor and the
// commands get their turn between the bounds; a short read (or none) means
// the socket is drained. What the consumers cannot take stays in libssh
// within each channel's window.
int Worker::drive_reads(Hop& hop) {
    constexpr int kMaxRuns = 16;
    constexpr std::uint64_t kReadSize = 4096;
    int rc = SSH_OK;
    for (int run = 0; run < kMaxRuns && rc != SSH_ERROR; ++run) {
        std::uint64_t before = hop.reads->in_bytes;
        rc = poll_driver(hop);
        std::uint64_t read = hop.reads->in_bytes - before;
        if (read == 0 || read % kReadSize != 0) break;
    }
    return rc;
}

// Until the shell's first output, every segment the first hop's server
// sends is acknowledged at once: sshd sets no TCP_NODELAY before a
// terminal is asked for (and a jump host's sshd never does), so its next
// small packet (the login's answer, the channel's confirmation, the
// prompt) waits for our ACK, which Linux would otherwise delay by up to
// 40 ms. The kernel drops the mode again by itself, so it is set anew
// after each wake. The later hops run over socket pairs.
void Worker::quick_acks(std::span<const pollfd> fds) {
    if (m_hops.empty() || m_hops.front().fd < 0) return;
    for (const auto& p : fds) {
        if (p.fd != m_hops.front().fd || !(p.revents & POLLIN)) continue;
        int one = 1;
        ::setsockopt(p.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
}

void Worker::sleep_until(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    fds.push_back({m_wake->fd, POLLIN, 0});
    for (auto& hop : m_hops) {
        if (hop.fd >= 0 && hop.session && !hop.failed) {
            short ev = POLLIN;
            if (ssh_get_poll_flags(hop.session.get()) & SSH_WRITE_PENDING) ev |= POLLOUT;
            fds.push_back({hop.fd, ev, 0});
        }
        if (hop.bridge) {
            short ev = 0;
            if (hop.bridge->wants_read()) ev |= POLLIN;
            if (hop.bridge->wants_write()) ev |= POLLOUT;
            fds.push_back({hop.bridge->fd(), ev, 0});
        }
    }
    const std::size_t services_at = fds.size();
    fds.insert(fds.end(), m_service_fds.begin(), m_service_fds.end());
    auto now = Clock::now();
    auto ms = deadline <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int timeout = static_cast<int>(std::min<long long>(ms, 60'000));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) return;
    for (auto& service : m_services)
        service->woke(std::span<const pollfd>(fds).subspan(services_at));
    if (ready == 0) return;
    if (fds[0].revents) m_wake->drain();
    if (!m_shell || !m_shell->heard()) quick_acks(std::span<const pollfd>(fds).first(services_at));
    now = Clock::now();
    for (auto& hop : m_hops) {
        if (!hop.keepalive || hop.fd < 0) continue;
        for (const auto& p : fds) {
            if (p.fd == hop.fd && (p.revents & (POLLIN | POLLHUP | POLLERR))) hop.keepalive->received(now);
        }
    }
}

bool Worker::write_pending() {
    if (m_pending_write.empty() || !m_shell || m_shell->closed()) return false;
    std::uint32_t window = ssh_channel_window_size(m_shell->get());
    if (window == 0) return false;
    auto len = static_cast<std::uint32_t>(std::min<std::size_t>(m_pending_write.size(), window));
    int n = ssh_channel_write(m_shell->get(), m_pending_write.data(), len);
    if (n < 0) {
        m_error = UserError("ssh.sendFailed").caused_by(lib::error(m_hops.back().session.get(), "write"));
        m_pending_write.clear();
        return false;
    }
    m_pending_write.erase(0, static_cast<std::size_t>(n));
    return n > 0;
}

void Worker::serve(Command& command) {
    std::visit(
        [&](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, Write>) {
                // A resize asked before this input reaches the server first: what is
                // typed right after a resize sees the new size.
                send_pending_resize();
                m_pending_write = std::move(cmd.bytes);
                write_pending();
            } else if constexpr (std::is_same_v<T, Resize>) {
                if (!m_screen->is_poisoned()) {
                    auto [rows, cols] = dims(cmd.rows, cmd.cols);
                    m_screen->lock()->resize(rows, cols);
                }
                m_pending_resize = cmd;
            } else if constexpr (std::is_same_v<T, OnWorker>) {
                if (cmd.run) cmd.run(m_hops.back().session.get());
            } else if constexpr (std::is_same_v<T, Attach>) {
                if (cmd.make)
                    if (auto service = cmd.make(m_hops.back().session.get())) m_services.push_back(std::move(service));
            } else if constexpr (std::is_same_v<T, Exec>) {
                start_exec(std::move(cmd));
            } else if constexpr (std::is_same_v<T, StopExec>) {
                for (auto& exec : m_execs)
                    if (exec->id() == cmd.id) exec->stop();
            }
            // Close and Start are taken where they are popped.
        },
        command);
}

void Worker::note_close(Clock::time_point now) {
    if (!m_close) m_close_by = now + kCloseWriteGrace;
    m_close = true;
}

bool Worker::serve_commands(Clock::time_point now) {
    bool any = false;
    for (;;) {
        // A write is finished before the commands behind it are served;
        // meanwhile they are held here, so that the queue is still read and
        // a Close behind a write that never ends is seen.
        if (m_pending_write.empty() && !m_held.empty()) {
            Command next = std::move(m_held.front());
            m_held.pop_front();
            serve(next);
            continue;
        }
        // After a Close only the Start still matters (it lets the end go out).
        if (m_queue_closed || (m_close && m_started)) break;
        auto popped = m_commands.try_pop();
        if (popped.status == runtime::Wait::Closed) {
            m_queue_closed = true;
            note_close(now);
            break;
        }
        if (popped.status != runtime::Wait::Item) break;
        any = true;
        Command& cmd = *popped.item;
        if (std::holds_alternative<Close>(cmd)) {
            note_close(now);
        } else if (std::holds_alternative<Start>(cmd)) {
            m_started = true;
        } else if (m_close) {
            // Dropped: the session is ending (an exec's reply answers so).
        } else if (!m_pending_write.empty() || !m_held.empty()) {
            m_held.push_back(std::move(cmd));
        } else {
            serve(cmd);
        }
    }
    send_pending_resize();
    return any;
}

void Worker::send_pending_resize() {
    // The window change waits while a keepalive probe holds the channel's request state.
    if (m_pending_resize && m_shell && !m_hops.back().probe_in_flight) {
        ssh_channel_change_pty_size(m_shell->get(), static_cast<int>(m_pending_resize->cols),
                                    static_cast<int>(m_pending_resize->rows));
        m_pending_resize.reset();
    }
}

void Worker::keepalives(Clock::time_point now) {
    for (auto& hop : m_hops) {
        if (!hop.keepalive || hop.failed) continue;
        switch (hop.keepalive->poll(now)) {
        case Keepalive::Action::None:
            break;
        case Keepalive::Action::GiveUp:
            lose(hop,
                 "o servidor não respondeu a " + std::to_string(Keepalive::kMaxUnanswered) + " sondas de keepalive");
            break;
        case Keepalive::Action::Probe:
            if (hop.probe && !hop.probe_in_flight && !(m_pending_resize && hop.probe == m_hops.back().probe))
                hop.probe_in_flight = ssh_channel_request_env(hop.probe, kProbeName, "1") == SSH_AGAIN;
            break;
        }
    }
}

void Worker::start_exec(Exec exec) {
    std::optional<std::string> dir;
    if (exec.form == ExecForm::Posix && !m_cwd->is_poisoned()) dir = *m_cwd->lock();
    std::optional<std::string> line = exec.command;
    if (exec.form == ExecForm::Posix) {
        line = posix_exec_line(dir, exec.command);
        // A directory that cannot be named at all is not known.
        if (!line && dir && dir->find('\0') != std::string::npos) {
            dir.reset();
            line = posix_exec_line(dir, exec.command);
        }
    } else if (exec.command.find('\0') != std::string::npos) {
        line.reset();
    }
    if (!line) {
        exec.reply(UserError("ssh.execFailed").caused_by(AnyError::text("the command holds a line feed or a NUL")));
        return;
    }
    auto task = std::make_unique<ExecChan>(m_hops.back().session.get(), exec.id, std::move(*line), exec.limit,
                                           std::move(exec.reply));
    if (!dir) task->set_in_login_directory();
    if (task->step(Clock::now())) m_execs.push_back(std::move(task));
}

bool Worker::step_services() {
    bool busy = false;
    for (auto it = m_services.begin(); it != m_services.end();) {
        auto step = (*it)->step();
        if (step == WorkerService::Step::Ended) {
            it = m_services.erase(it);
            continue;
        }
        busy = busy || step == WorkerService::Step::Busy;
        ++it;
    }
    return busy;
}

std::optional<AnyError> Worker::end_reason(Clock::time_point now, bool& ended) {
    ended = true;
    if (m_error) return m_error;
    for (const auto& hop : m_hops) {
        if (hop.failed) return AnyError(UserError("ssh.connectionLost"));
    }
    // Output held back by the page's flow control still goes out first.
    if (m_shell && (m_shell->eof() || m_shell->closed()) && !m_shell->holding()) return std::nullopt;
    // A Close waits for the write before it (and what was held behind it),
    // but not for long: a server that stops taking input cannot hold it.
    if (m_close && ((m_pending_write.empty() && m_held.empty()) || (m_close_by && now >= *m_close_by)))
        return std::nullopt;
    ended = false;
    return std::nullopt;
}

void Worker::lose(Hop& hop, std::string why) {
    if (!hop.failed) hop.lost = std::move(why);
    hop.failed = true;
}

// A connection that ends by itself says why: the server's or libssh's
// reason reaches the user only as "ssh.connectionLost".
void Worker::log_end(const std::optional<AnyError>& reason) const {
    constexpr const char* kModule = "qarn_core::ssh";
    const std::string target = m_hops.empty() ? std::string() : m_hops.back().label;
    if (!reason) {
        std::string how = m_close ? "fechada pelo programa"
                          : m_shell && m_shell->exit_status()
                              ? "o shell saiu com o estado " + std::to_string(*m_shell->exit_status())
                              : "o servidor fechou o terminal";
        log::info(kModule, "sessão SSH com " + target + " terminada: " + how);
        return;
    }
    for (const auto& hop : m_hops) {
        if (!hop.failed) continue;
        log::warn(kModule, "sessão SSH com " + target + " terminada: conexão com " + hop.label +
                               " perdida: " + (hop.lost.empty() ? std::string("sem motivo conhecido") : hop.lost));
        return;
    }
    log::warn(kModule, "sessão SSH com " + target + " terminada: " + chain_text(*reason));
}

void Worker::run() {
    std::optional<AnyError> reason;
    if (m_shell && m_params.output_gate) {
        // The page's acknowledgements come on the GUI thread: the eventfd
        // brings the loop round to read what the closed gate left unread.
        m_params.output_gate->set_wake([wake = m_wake] { wake->wake(); });
        m_shell->attach_gate(m_params.output_gate);
    }
    for (;;) {
        bool busy = false;
        for (int i = 0; i < 64 && pump(); ++i)
            busy = true;
        auto now = Clock::now();
        busy = write_pending() || busy;
        busy = serve_commands(now) || busy;
        keepalives(now);
        if (m_monitor && !m_monitor->step()) m_monitor.reset();
        busy = step_services() || busy;
        Clock::time_point deadline = now + std::chrono::seconds(60);
        for (auto it = m_execs.begin(); it != m_execs.end();) {
            if (!(*it)->step(now)) {
                it = m_execs.erase(it);
                continue;
            }
            if (auto d = (*it)->deadline()) deadline = std::min(deadline, *d);
            ++it;
        }
        for (const auto& hop : m_hops) {
            if (hop.keepalive) deadline = std::min(deadline, hop.keepalive->deadline());
        }
        if (m_close_by) deadline = std::min(deadline, *m_close_by);
        bool ended = false;
        reason = end_reason(now, ended);
        if (ended && (m_started || m_queue_closed)) break;
        // Otherwise the end waits until the handle is registered (or dropped);
        // a Close seen meanwhile is kept for then.
        if (ended) deadline = now + std::chrono::seconds(60);
        if (m_shell) m_shell->deliver(); // output that came with a write or a step above
        m_service_fds.clear();
        for (auto& service : m_services)
            service->wants(m_service_fds, deadline);
        if (!busy) sleep_until(deadline);
    }
    log_end(reason);
    teardown();
    std::vector<Part> parts;
    if (reason) parts = describe(*reason);
    m_events.send(events::Closed{std::move(parts)});
}

} // namespace qarn::ssh::detail
