#include "tunnel/forward.hpp"

#include "runtime/guarded.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
#include "ssh/lib.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qarn::tunnel::detail {

struct Resolved {
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    std::string error; // the resolver's, when the lookup failed
};

struct Lookup {
    UniqueFd ready{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    Guarded<std::optional<Resolved>> result;
};

namespace {

// The system resolver may wait on the network: it runs on the blocking pool
// and wakes the worker through the eventfd when it has answered.
std::shared_ptr<Lookup> start_lookup(std::string host, std::uint16_t port) {
    auto lookup = std::make_shared<Lookup>();
    runtime::spawn_blocking([lookup, host = std::move(host), port] {
        Resolved r;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) {
            r.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        } else {
            for (addrinfo* ai = list; ai; ai = ai->ai_next) {
                sockaddr_storage a{};
                std::memcpy(&a, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof a));
                r.addresses.push_back(a);
                r.lengths.push_back(ai->ai_addrlen);
            }
            ::freeaddrinfo(list);
        }
        *lookup->result.lock() = std::move(r);
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(lookup->ready.get(), &one, sizeof one);
    });
    return lookup;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

UserError connect_failed(const std::string& dest) { return UserError("tunnel.connectFailed").with("dest", dest); }

// "30 s", "0.25 s".
std::string seconds_text(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
    return text;
}

} // namespace

Forward::Forward(ssh_session s, int fd, ConnectionGuard guard)
    : Chan(s), m_session(s), m_fd(fd), m_guard(std::move(guard)) {}

Forward::~Forward() { finish(); }

std::unique_ptr<Forward> Forward::local(ssh_session s, int fd, Peer peer, const Tunnel& rule, ConnectionGuard guard,
                                        Clock::duration open_limit) {
    std::unique_ptr<Forward> f(new Forward(s, fd, std::move(guard)));
    f->m_peer = std::move(peer);
    f->m_dest_host = rule.dest_host;
    f->m_dest_port = rule.dest_port;
    f->m_open_limit = open_limit;
    return f;
}

std::unique_ptr<Forward> Forward::socks(ssh_session s, int fd, Peer peer, ConnectionGuard guard,
                                        Clock::duration open_limit, Clock::duration handshake_limit) {
    auto f = local(s, fd, std::move(peer), Tunnel{}, std::move(guard), open_limit);
    f->m_socks.emplace();
    f->m_handshake_limit = handshake_limit;
    f->m_state = State::Handshake;
    return f;
}

std::unique_ptr<Forward> Forward::remote(ssh_session s, ssh_message open, const RemoteTarget& target) {
    std::unique_ptr<Forward> f(new Forward(s, -1, target.hub->connection(target.index)));
    if (f->accept(open) != SSH_OK) {
        f->m_state = State::Done;
        return nullptr;
    }
    f->m_from_server = true;
    f->m_dest_host = target.dest_host;
    f->m_dest_port = target.dest_port;
    f->m_state = State::Resolving;
    f->m_lookup = start_lookup(f->m_dest_host, f->m_dest_port);
    return f;
}

void Forward::finish() {
    if (m_state == State::Done && m_fd < 0 && !valid()) return;
    // A channel still opening has nothing to close yet; freeing it is enough.
    if (!closed()) close();
    m_state = State::Done;
    release();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_lookup.reset();
    m_guard.release();
}

bool Forward::give_up(UserError error) {
    // The client's connection (or the server's, through the channel) is
    // closed first, then the rule hears of it.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!closed()) close();
    release();
    m_state = State::Done;
    m_guard.failed(error);
    m_guard.release();
    return false;
}

bool Forward::step(Clock::time_point now, bool& moved) {
    switch (m_state) {
    case State::Done:
        return false;
    case State::Handshake:
        return handshake(now, moved);
    case State::Opening:
        return open(now, moved);
    case State::Resolving:
        return resolved(moved);
    case State::Connecting:
        return connecting(moved);
    case State::Copying:
        break;
    }
    if (!copy(moved)) {
        finish();
        return false;
    }
    return true;
}

// Writes what is due to the client; false (errno set) when the socket failed.
bool Forward::flush_down() {
    while (!m_down.empty()) {
        ssize_t n = ::send(m_fd, m_down.data(), m_down.size(), MSG_NOSIGNAL);
        if (n < 0 && would_block()) return true;
        if (n <= 0) {
            if (n == 0) errno = EPIPE;
            return false;
        }
        m_down.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

bool Forward::handshake(Clock::time_point now, bool& moved) {
    auto& h = *m_socks;
    if (!m_handshake_by) m_handshake_by = now + m_handshake_limit;
    if (now >= *m_handshake_by) {
        // Out of time: whatever was still due to the client is dropped too,
        // so one that neither sends nor reads cannot hold the slot.
        h.fail_io("no SOCKS5 request within " + seconds_text(m_handshake_limit));
        // A handshake already done keeps its reply: the request came in time.
        if (h.status() == Socks5Handshake::Status::Failed) m_down.clear();
    }
    for (int round = 0; round < 4; ++round) {
        if (!flush_down()) {
            // The write's error replaces whatever the handshake said.
            h = Socks5Handshake();
            h.fail_io(std::strerror(errno));
            m_down.clear();
        }
        if (!m_down.empty() && h.status() != Socks5Handshake::Status::Failed) return true;
        if (h.status() == Socks5Handshake::Status::Failed) {
            if (!m_down.empty()) return true; // the error reply goes out first
            moved = true;
            return give_up(UserError("tunnel.socksProtocol").caused_by(AnyError::text(h.error().text())));
        }
        if (h.status() == Socks5Handshake::Status::Done) {
            moved = true;
            m_dest_host = h.host();
            m_dest_port = h.port();
            m_state = State::Opening;
            return true;
        }
        if (!m_input_ready) return true;
        char buf[kCopyBuffer];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && would_block()) {
            m_input_ready = false;
            return true;
        }
        moved = true;
        if (n <= 0) {
            h.fail_io(n == 0 ? "unexpected end of file" : std::strerror(errno));
            continue;
        }
        std::size_t taken = h.feed(std::string_view(buf, static_cast<std::size_t>(n)), m_down);
        // What follows the request waits for the copy.
        std::memcpy(up_buffer(), buf + taken, static_cast<std::size_t>(n) - taken);
        m_up_at = 0;
        m_up_end = static_cast<std::size_t>(n) - taken;
    }
    return true;
}

bool Forward::open(Clock::time_point now, bool& moved) {
    if (!m_open_by) m_open_by = now + m_open_limit;
    int rc = open_forward(m_dest_host.c_str(), m_dest_port, m_peer.host.c_str(), m_peer.port);
    std::optional<AnyError> cause;
    if (rc == SSH_AGAIN) {
        if (now < *m_open_by) return true;
        cause = AnyError::text("direct-tcpip: no answer from the server within " + seconds_text(m_open_limit));
    } else if (rc != SSH_OK) {
        cause = ssh::lib::error(m_session, "direct-tcpip");
    }
    moved = true;
    if (cause) {
        if (m_socks) {
            // A failure to send it is of no consequence: the client is closed anyway.
            std::string reply = socks_reply(kSocksHostUnreachable);
            [[maybe_unused]] auto n = ::send(m_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        return give_up(connect_failed(dest()).caused_by(std::move(*cause)));
    }
    m_state = State::Copying;
    m_input_ready = true; // what the client sent meanwhile
    m_guard.established();
    if (m_socks) m_down.insert(0, socks_reply(kSocksSucceeded));
    return true;
}

bool Forward::resolved(bool& moved) {
    std::optional<Resolved> r;
    {
        auto g = m_lookup->result.lock();
        r = std::move(*g);
        g->reset();
    }
    if (!r) return true;
    moved = true;
    m_lookup.reset();
    if (!r->error.empty()) return give_up(connect_failed(dest()).caused_by(AnyError::text(r->error)));
    m_addresses = std::move(r->addresses);
    m_lengths = std::move(r->lengths);
    m_state = State::Connecting;
    if (!connect_next()) {
        auto cause = m_last_errno ? AnyError::from_errno(m_last_errno)
                                  : AnyError::text("could not resolve to any address");
        return give_up(connect_failed(dest()).caused_by(std::move(cause)));
    }
    return true;
}

// Starts a connection to the next address in order; false when none is left.
bool Forward::connect_next() {
    while (m_next_address < m_addresses.size()) {
        const auto& a = m_addresses[m_next_address];
        socklen_t len = m_lengths[m_next_address];
        ++m_next_address;
        int s = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            m_last_errno = errno;
            continue;
        }
        if (::connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0 || errno == EINPROGRESS) {
            m_fd = s;
            return true;
        }
        m_last_errno = errno;
        ::close(s);
    }
    return false;
}

bool Forward::connecting(bool& moved) {
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    moved = true;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
        m_state = State::Copying;
        m_guard.established();
        return true;
    }
    m_last_errno = err;
    ::close(m_fd);
    m_fd = -1;
    if (connect_next()) return true;
    return give_up(connect_failed(dest()).caused_by(AnyError::from_errno(m_last_errno)));
}

// A data message of the channel: while nothing waits in the buffer, what
// the socket takes at once goes straight there, and only the rest is
// buffered (up to its bound). Fewer bytes then stay in libssh, which lets
// the window grow back while the copy keeps up.
std::size_t Forward::take(std::string_view bytes, bool is_stderr) {
    std::size_t sent = 0;
    if (!is_stderr && m_state == State::Copying && m_fd >= 0 && m_down.empty() && !m_down_shut) {
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = static_cast<std::size_t>(n);
        // A failing socket is seen by the copy's own next send.
    }
    return sent + Chan::take(bytes.substr(sent), is_stderr);
}

// Channel -> socket: what the buffer holds, then more from libssh. False
// when the socket failed.
bool Forward::copy_down(char* buf, bool& any) {
    while (!m_down.empty()) {
        ssize_t n = ::send(m_fd, m_down.data(), m_down.size(), MSG_NOSIGNAL);
        if (n < 0 && would_block()) break;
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

char* Forward::up_buffer() {
    if (!m_up) m_up = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    return m_up.get();
}

// Socket -> channel, within the channel's window. False when either side failed.
bool Forward::copy_up(bool& any) {
    if (up_empty() && !m_up_eof && m_input_ready && !closed()) {
        std::size_t window = ssh_channel_window_size(get());
        if (window > 0) {
            ssize_t n = ::recv(m_fd, up_buffer(), std::min(window, kCopyBuffer), 0);
            if (n > 0) {
                m_up_at = 0;
                m_up_end = static_cast<std::size_t>(n);
                any = true;
            } else if (n == 0) {
                m_up_eof = true;
                any = true;
            } else if (would_block()) {
                m_input_ready = false;
            } else {
                return false;
            }
        }
    }
    if (!up_empty() && !closed()) {
        std::uint32_t window = ssh_channel_window_size(get());
        if (window > 0) {
            int n = ssh_channel_write(get(), m_up.get() + m_up_at,
                                      static_cast<std::uint32_t>(std::min<std::size_t>(m_up_end - m_up_at, window)));
            if (n < 0) return false;
            m_up_at += static_cast<std::size_t>(n);
            any = any || n > 0;
        }
    }
    if (m_up_eof && up_empty() && !m_eof_sent && !closed()) {
        m_eof_sent = true;
        send_eof();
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
        if (!copy_down(buf, any) || !copy_up(any)) return false;
        if (!any) break;
        moved = true;
    }
    // The channel closed by the server ends the copy once its data is out.
    if (closed() && m_down.empty() && ssh_channel_poll(get(), 0) <= 0) return false;
    return !(m_down_shut && m_eof_sent);
}

int Forward::idle_input() const {
    if (m_fd < 0 || m_input_ready) return -1;
    if (m_state == State::Handshake) return m_down.empty() ? m_fd : -1;
    if (m_state != State::Copying || !up_empty() || m_up_eof || !valid()) return -1;
    return m_fd;
}

void Forward::wants(std::vector<pollfd>& fds, Clock::time_point& deadline) const {
    switch (m_state) {
    case State::Handshake: {
        if (m_handshake_by) deadline = std::min(deadline, *m_handshake_by);
        short ev = m_down.empty() ? POLLIN : POLLOUT;
        fds.push_back({m_fd, ev, 0});
        return;
    }
    case State::Opening:
        if (m_open_by) deadline = std::min(deadline, *m_open_by);
        return;
    case State::Resolving:
        if (m_lookup) fds.push_back({m_lookup->ready.get(), POLLIN, 0});
        return;
    case State::Connecting:
        fds.push_back({m_fd, POLLOUT, 0});
        return;
    case State::Done:
        return;
    case State::Copying:
        break;
    }
    if (m_fd < 0) return;
    short ev = 0;
    if (up_empty() && !m_up_eof && valid() && ssh_channel_window_size(get()) > 0) ev |= POLLIN;
    if (!m_down.empty()) ev |= POLLOUT;
    if (ev) fds.push_back({m_fd, ev, 0});
}

} // namespace qarn::tunnel::detail
