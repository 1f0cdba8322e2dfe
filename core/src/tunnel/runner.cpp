#include "tunnel/runner.hpp"

#include "runtime/log.hpp"
#include "ssh/lib.hpp"
#include "ssh/worker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>

namespace qarn::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

UserError system_error(UserError e, int err) { return std::move(e).caused_by(AnyError::from_errno(err)); }

// One accepted connection and its direct-tcpip channel.
class Forward final : public ssh::detail::Chan {
  public:
    Forward(ssh_session target, int fd, std::string peer_host, std::uint16_t peer_port, const Tunnel& rule,
            ConnectionGuard guard)
        : Chan(target), m_session(target), m_fd(fd), m_peer_host(std::move(peer_host)), m_peer_port(peer_port),
          m_rule(rule), m_guard(std::move(guard)) {}
    ~Forward() override { finish(); }

    // Advances the connection; false once it has ended.
    bool step(std::size_t index, Hub& hub, bool& moved);
    void wants(std::vector<pollfd>& fds) const;
    // Closes the channel and the socket and releases the count.
    void finish();

  private:
    void on_data(std::string_view bytes, bool is_stderr) override {
        if (!is_stderr) m_down.append(bytes);
    }
    std::size_t accepting(std::size_t offered) override {
        return std::min(offered, kCopyBuffer - std::min(kCopyBuffer, m_down.size()));
    }
    bool copy(bool& moved);
    bool copy_down(char* buf, bool& any);
    bool copy_up(char* buf, bool& any);

    enum class State { Opening, Copying, Done };
    State m_state = State::Opening;
    ssh_session m_session;
    int m_fd;
    std::string m_peer_host;
    std::uint16_t m_peer_port;
    Tunnel m_rule;
    ConnectionGuard m_guard;
    std::string m_down; // channel -> client
    std::string m_up;   // client -> channel
    bool m_up_eof = false;
    bool m_eof_sent = false;
    bool m_down_shut = false;
};

void Forward::finish() {
    if (m_state == State::Done && m_fd < 0) return;
    // A channel still opening has nothing to close yet; freeing it is enough.
    if (m_state == State::Copying && valid() && !closed()) ssh_channel_close(get());
    m_state = State::Done;
    release();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_guard.release();
}

bool Forward::step(std::size_t index, Hub& hub, bool& moved) {
    if (m_state == State::Done) return false;
    if (m_state == State::Opening) {
        int rc = valid() ? ssh_channel_open_forward(get(), m_rule.dest_host.c_str(), m_rule.dest_port,
                                                    m_peer_host.c_str(), m_peer_port)
                         : SSH_ERROR;
        if (rc == SSH_AGAIN) return true;
        moved = true;
        if (rc != SSH_OK) {
            auto e = UserError("tunnel.connectFailed")
                         .with("dest", m_rule.dest_host + ":" + std::to_string(m_rule.dest_port))
                         .caused_by(ssh::lib::error(m_session, "direct-tcpip"));
            // Closed without a byte written to the client.
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
            release();
            m_state = State::Done;
            hub.connection_failed(index, e);
            m_guard.release();
            return false;
        }
        m_state = State::Copying;
        m_guard.established();
    }
    if (!copy(moved)) {
        finish();
        return false;
    }
    return true;
}

// Channel -> client: what the buffer holds, then more from libssh. False
// when the client's socket failed.
bool Forward::copy_down(char* buf, bool& any) {
    while (!m_down.empty()) {
        ssize_t n = ::send(m_fd, m_down.data(), m_down.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n <= 0) return false;
        m_down.erase(0, static_cast<std::size_t>(n));
        any = true;
    }
    if (m_down.size() >= kCopyBuffer || !valid()) return true;
    // What the data callback left in libssh while the buffer was full.
    // (The poll may run the packet loop, whose callback appends too.)
    int left = ssh_channel_poll(get(), 0);
    std::size_t room = kCopyBuffer - std::min(kCopyBuffer, m_down.size());
    if (left > 0 && room > 0) {
        int n = ssh_channel_read_nonblocking(
            get(), buf, static_cast<std::uint32_t>(std::min(static_cast<std::size_t>(left), room)), 0);
        if (n > 0) {
            m_down.append(buf, static_cast<std::size_t>(n));
            any = true;
        }
    } else if (left <= 0 && m_down.empty() && !m_down_shut && (eof() || closed() || left == SSH_EOF)) {
        m_down_shut = true;
        ::shutdown(m_fd, SHUT_WR);
        any = true;
    }
    return true;
}

// Client -> channel, within the channel's window. False when either side failed.
bool Forward::copy_up(char* buf, bool& any) {
    if (m_up.empty() && !m_up_eof && !closed()) {
        std::size_t window = ssh_channel_window_size(get());
        if (window > 0) {
            ssize_t n = ::recv(m_fd, buf, std::min(window, kCopyBuffer), 0);
            if (n > 0) {
                m_up.assign(buf, static_cast<std::size_t>(n));
                any = true;
            } else if (n == 0) {
                m_up_eof = true;
                any = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
        }
    }
    if (!m_up.empty() && !closed()) {
        std::uint32_t window = ssh_channel_window_size(get());
        if (window > 0) {
            int n = ssh_channel_write(get(), m_up.data(),
                                      static_cast<std::uint32_t>(std::min<std::size_t>(m_up.size(), window)));
            if (n < 0) return false;
            m_up.erase(0, static_cast<std::size_t>(n));
            any = any || n > 0;
        }
    }
    if (m_up_eof && m_up.empty() && !m_eof_sent && !closed()) {
        m_eof_sent = true;
        ssh_channel_send_eof(get());
        any = true;
    }
    return true;
}

// Moves what each side can take, a bounded number of buffers per call, both
// directions in turn; false once both directions have ended or either side
// failed.
bool Forward::copy(bool& moved) {
    char buf[kCopyBuffer];
    for (int round = 0; round < 64; ++round) {
        bool any = false;
        if (!copy_down(buf, any) || !copy_up(buf, any)) return false;
        if (!any) break;
        moved = true;
    }
    // The channel closed by the server ends the copy once its data is out.
    if (closed() && m_down.empty() && ssh_channel_poll(get(), 0) <= 0) return false;
    return !(m_down_shut && m_eof_sent);
}

void Forward::wants(std::vector<pollfd>& fds) const {
    if (m_state != State::Copying || m_fd < 0) return;
    short ev = 0;
    if (m_up.empty() && !m_up_eof && valid() && ssh_channel_window_size(get()) > 0) ev |= POLLIN;
    if (!m_down.empty()) ev |= POLLOUT;
    if (ev) fds.push_back({m_fd, ev, 0});
}

struct Listener {
    std::size_t index;
    Tunnel rule;
    int fd = -1;
    std::optional<Clock::time_point> retry_at;
};

struct Conn {
    std::size_t index;
    std::unique_ptr<Forward> forward;
};

class Runner final : public ssh::WorkerService {
  public:
    Runner(ssh_session target, const std::vector<Tunnel>& tunnels, Hub::EventSender events)
        : m_target(target), m_hub(Hub::make(tunnels, std::move(events))) {
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            if (tunnels[i].kind != TunnelKind::Local) continue;
            if (auto l = bind(i, tunnels[i])) m_listeners.push_back(*l);
        }
    }
    ~Runner() override { end(); }

    Step step() override;
    void end() override;
    void wants(std::vector<pollfd>& fds, Clock::time_point& deadline) override;

  private:
    std::optional<Listener> bind(std::size_t index, const Tunnel& rule);
    bool accept(Listener& l, Clock::time_point now);

    ssh_session m_target;
    std::shared_ptr<Hub> m_hub;
    std::vector<Listener> m_listeners;
    std::list<Conn> m_conns;
};

std::optional<Listener> Runner::bind(std::size_t index, const Tunnel& rule) {
    auto fail = [&](int err) {
        m_hub->failed(index, system_error(UserError("tunnel.bindFailed").with("port", rule.listen_port), err));
        return std::nullopt;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rule.listen_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only, whatever the rule says
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    m_hub->active(index);
    return Listener{index, rule, fd, std::nullopt};
}

bool Runner::accept(Listener& l, Clock::time_point now) {
    if (l.retry_at && now < *l.retry_at) return false;
    l.retry_at.reset();
    bool moved = false;
    for (int i = 0; i < 16; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            log::write(log::Level::Debug, "tunnel",
                       "tunnel " + std::to_string(l.index) + ": accept: " + std::strerror(errno));
            l.retry_at = now + kAcceptRetry;
            break;
        }
        moved = true;
        char host[INET_ADDRSTRLEN] = "127.0.0.1";
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        auto guard = m_hub->connection(l.index);
        auto f = std::make_unique<Forward>(m_target, fd, host, ntohs(peer.sin_port), l.rule, std::move(guard));
        m_conns.push_back(Conn{l.index, std::move(f)});
    }
    return moved;
}

ssh::WorkerService::Step Runner::step() {
    auto now = Clock::now();
    bool moved = false;
    for (auto& l : m_listeners)
        moved = accept(l, now) || moved;
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (!it->forward->step(it->index, *m_hub, moved)) {
            it = m_conns.erase(it);
            continue;
        }
        ++it;
    }
    return moved ? Step::Busy : Step::Idle;
}

void Runner::wants(std::vector<pollfd>& fds, Clock::time_point& deadline) {
    for (const auto& l : m_listeners) {
        if (l.retry_at)
            deadline = std::min(deadline, *l.retry_at);
        else
            fds.push_back({l.fd, POLLIN, 0});
    }
    for (const auto& c : m_conns)
        c.forward->wants(fds);
}

void Runner::end() {
    for (auto& l : m_listeners)
        if (l.fd >= 0) ::close(l.fd);
    m_listeners.clear();
    m_conns.clear(); // each closes its channel and its socket
}

} // namespace

std::shared_ptr<ssh::WorkerService> start(ssh_session_struct* target, const std::vector<Tunnel>& tunnels,
                                          Hub::EventSender events) {
    if (tunnels.empty()) return nullptr;
    return std::make_shared<Runner>(target, tunnels, std::move(events));
}

} // namespace qarn::tunnel
