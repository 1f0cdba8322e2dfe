// The connection step on the worker thread: every hop in chain order, then
// the terminal and the host monitor on the target.
#include "ssh/config.hpp"
#include "ssh/worker.hpp"
#include "tunnel/runner.hpp"

#include <libssh/server.h> // ssh_set_message_callback lives here

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qarn::ssh::detail {

Worker::Worker(SshParams params, Shared<KnownHosts> known_hosts, EventSender events,
               runtime::Receiver<Command> commands, std::shared_ptr<WakeFd> wake, Shared<Screen> screen,
               Shared<std::optional<std::string>> cwd)
    : m_params(std::move(params)), m_known_hosts(std::move(known_hosts)), m_events(std::move(events)),
      m_commands(std::move(commands)), m_wake(std::move(wake)), m_screen(std::move(screen)), m_cwd(std::move(cwd)) {}

void SocketCloser::own(int fd) {
    close_now();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    m_fd = fd;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
}

SocketCloser& SocketCloser::operator=(SocketCloser&& other) noexcept {
    if (this != &other) {
        close_now();
        m_fd = std::exchange(other.m_fd, -1);
        m_dev = other.m_dev;
        m_ino = other.m_ino;
    }
    return *this;
}

void SocketCloser::close_now() {
    struct stat st {};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) ::close(m_fd);
    m_fd = -1;
}

Worker::~Worker() {
    // Channels before their sessions: libssh frees a session's channels with it.
    m_execs.clear();
    // A loop left by an exception never reached teardown(): the services
    // (SFTP, tunnels) still hold channels, and waiters that want an answer.
    for (auto& service : m_services) {
        try {
            service->end();
        } catch (...) { // the session's end is reported by the thread that caught the failure
        }
    }
    m_services.clear();
    m_service_fds.clear();
    m_monitor.reset();
    m_shell.reset();
    for (auto& hop : m_hops)
        hop.bridge.reset();
    while (!m_hops.empty())
        m_hops.pop_back();
}

void Worker::release_in_chain_order() {
    m_execs.clear();
    m_monitor.reset();
    m_shell.reset();
    for (std::size_t i = 0; i < m_hops.size(); ++i) {
        if (i + 1 < m_hops.size()) m_hops[i + 1].bridge.reset(); // carried by hop i
        m_hops[i].session.reset();
    }
    m_hops.clear();
}

AnyError Worker::silent_error() const {
    auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(m_params.silence_interval * 3).count() / 1000.0;
    char text[128];
    std::snprintf(text, sizeof text, "the server did not answer (nothing received for %g s)", secs);
    return AnyError::text(text);
}

AnyError Worker::given_up_error() { return AnyError::text("the connection was given up while it was opening"); }

namespace {

// What the server asks of us. A forwarded-tcpip channel for a port of the
// target's remote forwards is accepted and served by the tunnel runner;
// everything else (the same on a jump host's connection) gets libssh's
// default answer, a refusal, so nothing is left unanswered.
int on_server_message(ssh_session, ssh_message msg, void* remote) {
    if (remote && static_cast<tunnel::RemoteMap*>(remote)->offer(msg)) return 0;
    return 1;
}

} // namespace

// One address: a connect that gets no answer (a SYN dropped on the way, a
// listener whose queue is full) counts as silence, so it is given up after
// the same three intervals as a server that never sends its banner, and a
// give-up of the open ends it at once.
Result<int> Worker::tcp_attempt(const addrinfo& ai) {
    int s = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (s < 0) return AnyError::from_errno(errno);
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) ::close(fd);
        }
    } owned{s};
    if (::connect(s, ai.ai_addr, ai.ai_addrlen) == 0) return std::exchange(owned.fd, -1);
    if (errno != EINPROGRESS) return AnyError::from_errno(errno);
    const auto until = Clock::now() + m_params.silence_interval * 3;
    for (;;) {
        if (given_up()) return given_up_error();
        auto now = Clock::now();
        if (now >= until) return silent_error();
        pollfd fds[2] = {{s, POLLOUT, 0}, {m_wake->fd, POLLIN, 0}};
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (ready < 0 && errno != EINTR) return AnyError::from_errno(errno);
        if (ready <= 0 || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return AnyError::from_errno(errno);
        if (err != 0) return AnyError::from_errno(err);
        return std::exchange(owned.fd, -1);
    }
}

Result<int> Worker::tcp_connect(const SshHop& wanted) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(wanted.port);
    int rc = getaddrinfo(wanted.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return AnyError::text(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    std::optional<AnyError> last;
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0 && !given_up(); ai = ai->ai_next) {
        auto attempt = tcp_attempt(*ai);
        if (attempt)
            fd = *attempt;
        else
            last = std::move(attempt).take_error();
    }
    freeaddrinfo(list);
    if (given_up()) {
        if (fd >= 0) ::close(fd);
        return given_up_error();
    }
    if (fd < 0) return last ? *last : AnyError::text("could not resolve to any address");
    // Small packets (keystrokes, channel opens, a tunnel's first bytes) go
    // out at once instead of waiting for the server's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Result<void> Worker::open_transport(Hop& hop, const SshHop& wanted, int fd, tunnel::RemoteMap* remote) {
    ssh_session s = hop.session.get();
    hop.fd = fd;
    hop.socket_closer.own(fd);
    TRY(lib::set_option(s, SSH_OPTIONS_FD, &fd, "socket"));
    ssh_set_counters(s, hop.reads.get(), nullptr);
    TRY(lib::set_text(s, SSH_OPTIONS_HOST, wanted.host, "host"));
    unsigned port = wanted.port;
    TRY(lib::set_option(s, SSH_OPTIONS_PORT, &port, "port"));
    TRY(apply_client_config(s));
    ssh_set_message_callback(s, on_server_message, remote);
    ssh_set_blocking(s, 0);
    // A hop behind a jump writes into the socket pair that this thread
    // drains: a send that waited for room there would wait forever.
    const bool bridged = hop.bridge != nullptr;
    int rc = drive(
        [&] {
            int step = ssh_connect(s);
            if (bridged && !lib::keep_nonblocking(fd)) return SSH_ERROR;
            return step;
        },
        SSH_AGAIN);
    if (m_silent) return silent_error();
    if (rc != SSH_OK) return lib::error(s, "SSH handshake");
    std::string key_text = TRY(lib::host_key_text(s));
    TRY(check_host_key(*m_known_hosts, wanted.host, wanted.port, key_text, m_events));
    return ok();
}

Result<void> Worker::connect_hop(std::size_t index, const SshHop& wanted) {
    Hop& hop = m_hops.emplace_back();
    hop.label = wanted.label();
    hop.target = wanted.target();
    auto with_target = [&](UserError e) { return std::move(e).with("target", hop.target); };

    hop.session = TRY(lib::new_session());
    TRY(lib::set_text(hop.session.get(), SSH_OPTIONS_USER, wanted.user, "user"));
    int fd = -1;
    if (index == 0) {
        fd = TRY(tcp_connect(wanted).code_with("net.connect", with_target));
    } else {
        Hop& prev = m_hops[index - 1];
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            return AnyError::from_errno(errno, "socket pair");
        int buf = 1 << 20;
        for (int end : pair) {
            setsockopt(end, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            setsockopt(end, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        }
        hop.bridge = std::make_unique<Bridge>(prev.session.get(), pair[1]);
        fd = pair[0];
        if (!hop.bridge->valid()) {
            ::close(fd);
            return lib::error(prev.session.get(), "jump channel");
        }
        ssh_channel ch = hop.bridge->get();
        Bridge& bridge = *hop.bridge;
        int rc =
            drive([&] { return bridge.open_forward(wanted.host.c_str(), wanted.port, "127.0.0.1", 0); }, SSH_AGAIN);
        if (rc != SSH_OK) {
            ::close(fd);
            return UserError("ssh.jumpForward")
                .with("jump", prev.label)
                .with("target", hop.target)
                .caused_by(lib::error(prev.session.get(), "direct-tcpip channel"));
        }
        prev.driver = prev.probe = ch;
    }
    tunnel::RemoteMap* remote = index == m_params.jumps.size() ? m_remote.get() : nullptr;
    m_opening = &hop;
    struct Opened {
        Hop*& opening;
        ~Opened() { opening = nullptr; }
    } opened{m_opening};
    TRY(open_transport(hop, wanted, fd, remote).code_with("net.connect", with_target));
    auto authed = authenticate(hop, wanted);
    if (!authed && m_silent) return std::move(authed).code_with("net.connect", with_target);
    TRY(std::move(authed));
    hop.keepalive.emplace(Clock::now());
    return ok();
}

Result<void> Worker::open_shell() {
    Hop& target = m_hops.back();
    ssh_session s = target.session.get();
    m_shell = std::make_unique<ShellChan>(s, m_screen, m_events);
    if (!m_shell->valid()) return lib::error(s, "session channel");
    ssh_channel ch = m_shell->get();
    if (drive([&] { return m_shell->open_session(); }, SSH_AGAIN) != SSH_OK) return lib::error(s, "session channel");
    const int cols = static_cast<int>(m_params.cols), rows = static_cast<int>(m_params.rows);
    // Both requests ask for the server's reply. A server that refuses the
    // terminal (PermitTTY no, a key with no-pty, AsyncSSH without ptys)
    // still gets the shell, which then reads pipes: the tab is told, and
    // turns into a line-mode terminal (it echoes, and sends lines with LF).
    // Only a failure to send ends the open.
    auto refused = [&](int rc) { return rc == SSH_ERROR && ssh_get_error_code(s) == SSH_REQUEST_DENIED; };
    int rc = drive([&] { return ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows); }, SSH_AGAIN);
    if (rc != SSH_OK && !refused(rc)) return lib::error(s, "terminal request");
    if (rc != SSH_OK) m_events.send(events::Notice{Part::coded(UserError("ssh.noTerminal"))});
    rc = drive([&] { return ssh_channel_request_shell(ch); }, SSH_AGAIN);
    if (rc != SSH_OK && !refused(rc)) return lib::error(s, "shell request");
    target.driver = target.probe = ch;
    // The tunnels run from now until the session ends; a rule that cannot
    // start fails alone, in its status.
    if (auto runner = tunnel::start(s, m_params.tunnels, m_remote, m_events, m_params.tunnel_limits))
        m_services.push_back(std::move(runner));
    m_monitor = std::make_unique<MonitorChan>(s, m_cwd, m_events);
    if (!m_monitor->step()) m_monitor.reset();
    return ok();
}

Result<void> Worker::connect() {
    const std::size_t jumps = m_params.jumps.size();
    for (std::size_t i = 0; i < jumps; ++i) {
        const SshHop& wanted = m_params.jumps[i];
        TRY(connect_hop(i, wanted).code_with("ssh.hopJump",
                                             [&](UserError e) { return std::move(e).with("hop", wanted.label()); }));
        m_events.send(events::Notice{Part::coded(UserError("ssh.jumpConnected").with("hop", wanted.label()))});
    }
    const SshHop& target = m_params.target;
    auto opened = connect_hop(jumps, target);
    if (!opened) {
        if (jumps == 0) return opened;
        return std::move(opened).code_with("ssh.hopTarget",
                                           [&](UserError e) { return std::move(e).with("hop", target.label()); });
    }
    return open_shell();
}

} // namespace qarn::ssh::detail
