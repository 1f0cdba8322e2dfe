#include "tunnel/runner.hpp"

#include "runtime/log.hpp"
#include "ssh/lib.hpp"
#include "tunnel/forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <span>

namespace qarn::tunnel {

namespace {

using detail::Clock;
using detail::Forward;

UserError system_error(UserError e, int err) { return std::move(e).caused_by(AnyError::from_errno(err)); }

struct Listener {
    std::size_t index;
    Tunnel rule;
    int fd = -1;
    std::optional<Clock::time_point> retry_at;
    bool ready = true; // false from an accept that would block until a poll sees a connection
};

class Runner final : public ssh::WorkerService {
  public:
    Runner(ssh_session target, const std::vector<Tunnel>& tunnels, std::shared_ptr<RemoteMap> remote,
           Hub::EventSender events, TunnelLimits limits)
        : m_target(target), m_remote(std::move(remote)), m_hub(Hub::make(tunnels, std::move(events))),
          m_limits(limits) {
        for (std::size_t i = 0; i < tunnels.size(); ++i) {
            if (tunnels[i].kind == TunnelKind::Remote) {
                m_requests.push_back({i, tunnels[i]});
            } else if (auto l = bind(i, tunnels[i])) {
                m_listeners.push_back(*l);
            }
        }
        if (m_remote) {
            m_remote->set_serve([this](ssh_message open, const RemoteTarget& t) {
                if (m_remote_count >= m_limits.remote_connections) return false; // refused
                auto f = Forward::remote(m_target, open, t);
                if (!f) return false;
                m_conns.push_back(std::move(f));
                ++m_remote_count;
                return true;
            });
        }
    }
    ~Runner() override { end(); }

    Step step() override;
    void end() override;
    void wants(std::vector<pollfd>& fds, Clock::time_point& deadline) override;
    void woke(std::span<const pollfd> fds) override;

  private:
    struct Request {
        std::size_t index;
        Tunnel rule;
    };
    std::optional<Listener> bind(std::size_t index, const Tunnel& rule);
    bool accept(Listener& l, Clock::time_point now);
    bool request_remote();
    // One poll without waiting over the listeners and connections whose
    // last try found nothing, so that a round does not try each of them.
    void look();

    // A socket given to the worker's poll, or to look(): what it belongs to.
    struct Asked {
        int fd;
        Listener* listener;
        Forward* conn;
    };
    static void mark(const Asked& a, short revents);

    ssh_session m_target;
    std::shared_ptr<RemoteMap> m_remote;
    std::shared_ptr<Hub> m_hub;
    TunnelLimits m_limits;
    std::size_t m_remote_count = 0; // server-carried connections in m_conns
    std::size_t m_local_count = 0;  // the others: accepted on the listeners
    std::vector<Listener> m_listeners;
    std::deque<Request> m_requests; // remote rules not yet answered, the first in flight
    // Forwarded connections; a list, because the message callback that
    // adds a remote one may run while a step walks it.
    std::list<std::unique_ptr<Forward>> m_conns;
    std::vector<Asked> m_asked; // what wants() gave, from m_asked_at of the worker's list
    std::size_t m_asked_at = 0;
    bool m_fresh = false; // the worker's poll told the readiness since the last step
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
    if (!l.ready) return false;
    bool moved = false;
    for (int i = 0; i < 16; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) l.ready = false;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            log::write(log::Level::Debug, "tunnel",
                       "tunnel " + std::to_string(l.index) + ": accept: " + std::strerror(errno));
            l.retry_at = now + kAcceptRetry;
            break;
        }
        moved = true;
        // Past the cap the client sees its connection end at once; the
        // rule's status does not change (nothing was forwarded).
        if (m_local_count >= m_limits.local_connections) {
            ::close(fd);
            log::write(log::Level::Debug, "tunnel",
                       "tunnel " + std::to_string(l.index) + ": connection closed, " +
                           std::to_string(m_local_count) + " already open");
            continue;
        }
        char host[INET_ADDRSTRLEN] = "127.0.0.1";
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        detail::Peer from{host, ntohs(peer.sin_port)};
        auto guard = m_hub->connection(l.index);
        if (l.rule.kind == TunnelKind::Dynamic)
            m_conns.push_back(Forward::socks(m_target, fd, std::move(from), std::move(guard), m_limits.open_limit,
                                             m_limits.handshake_limit));
        else
            m_conns.push_back(Forward::local(m_target, fd, std::move(from), l.rule, std::move(guard), m_limits.open_limit));
        ++m_local_count;
    }
    return moved;
}

// The first remote rule's tcpip-forward request, sent or polled for its
// answer. The next one goes out only after this one is answered: libssh
// keeps a single global request state per connection. (Keepalive probes
// are channel requests, so they never meet these.)
bool Runner::request_remote() {
    if (m_requests.empty()) return false;
    const Request& r = m_requests.front();
    int rc = ssh_channel_listen_forward(m_target, "localhost", r.rule.listen_port, nullptr);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) {
        // The port the server may name in its reply is not used.
        if (m_remote) m_remote->insert(r.rule.listen_port, RemoteTarget{r.rule.dest_host, r.rule.dest_port, m_hub, r.index});
        m_hub->active(r.index);
    } else {
        m_hub->failed(r.index, UserError("tunnel.remoteDenied")
                                   .with("port", r.rule.listen_port)
                                   .caused_by(ssh::lib::error(m_target, "tcpip-forward")));
    }
    m_requests.pop_front();
    return true;
}

ssh::WorkerService::Step Runner::step() {
    auto now = Clock::now();
    bool moved = false;
    while (request_remote())
        moved = true;
    if (!m_fresh) look();
    m_fresh = false;
    for (auto& l : m_listeners)
        moved = accept(l, now) || moved;
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (!(*it)->step(now, moved)) {
            --((*it)->from_server() ? m_remote_count : m_local_count);
            it = m_conns.erase(it);
            continue;
        }
        ++it;
    }
    return moved ? Step::Busy : Step::Idle;
}

void Runner::mark(const Asked& a, short revents) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (a.listener) a.listener->ready = true;
    if (a.conn) a.conn->input_ready();
}

void Runner::look() {
    std::vector<Asked> asked;
    std::vector<pollfd> fds;
    for (auto& l : m_listeners) {
        if (!l.ready && !l.retry_at) {
            asked.push_back({l.fd, &l, nullptr});
            fds.push_back({l.fd, POLLIN, 0});
        }
    }
    for (auto& c : m_conns) {
        if (int fd = c->idle_input(); fd >= 0) {
            asked.push_back({fd, nullptr, c.get()});
            fds.push_back({fd, POLLIN, 0});
        }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i)
        mark(asked[i], fds[i].revents);
}

void Runner::wants(std::vector<pollfd>& fds, Clock::time_point& deadline) {
    m_asked.clear();
    m_asked_at = fds.size();
    for (auto& l : m_listeners) {
        if (l.retry_at) {
            deadline = std::min(deadline, *l.retry_at);
        } else {
            fds.push_back({l.fd, POLLIN, 0});
            m_asked.push_back({l.fd, &l, nullptr});
        }
    }
    for (auto& c : m_conns) {
        std::size_t before = fds.size();
        c->wants(fds, deadline);
        for (std::size_t i = before; i < fds.size(); ++i)
            m_asked.push_back({fds[i].fd, nullptr, c.get()});
    }
}

void Runner::woke(std::span<const pollfd> fds) {
    // The list is the one the last wants() filled; anything else is not ours to read.
    if (fds.size() < m_asked_at + m_asked.size()) return;
    for (std::size_t i = 0; i < m_asked.size(); ++i) {
        const pollfd& p = fds[m_asked_at + i];
        if (p.fd == m_asked[i].fd) mark(m_asked[i], p.revents);
    }
    m_asked.clear();
    m_fresh = true;
}

void Runner::end() {
    if (m_remote) m_remote->set_serve({});
    for (auto& l : m_listeners)
        if (l.fd >= 0) ::close(l.fd);
    m_asked.clear();
    m_listeners.clear();
    m_requests.clear();
    m_conns.clear(); // each closes its channel and its socket
    m_remote_count = 0;
    m_local_count = 0;
}

} // namespace

std::shared_ptr<ssh::WorkerService> start(ssh_session_struct* target, const std::vector<Tunnel>& tunnels,
                                          std::shared_ptr<RemoteMap> remote, Hub::EventSender events,
                                          TunnelLimits limits) {
    if (tunnels.empty()) return nullptr;
    return std::make_shared<Runner>(target, tunnels, std::move(remote), std::move(events), limits);
}

} // namespace qarn::tunnel
