// Shared pieces of the tunnel suites: loopback sockets, socat servers on
// 127.0.0.1, and a base fixture that opens sessions with tunnels and reads
// the status lists their Tunnels events carry.
#pragma once

#include "ssh_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qarn::test {

using namespace std::chrono_literals;

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to a free loopback port (kept bound while it lives).
struct BoundPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    BoundPort() {
        auto a = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~BoundPort() { ::close(fd); }
};

inline std::uint16_t free_port() { return free_loopback_port(); }

// Whether a listener can take `port` on loopback now. (SO_REUSEADDR lets a
// closed connection's TIME_WAIT pass, never a live listener.)
inline bool can_listen(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(port);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
    ::close(s);
    return ok;
}

// A connected client socket with a receive limit, or -1.
inline int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything until end of file (or the receive limit).
inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `bytes` on a dialled socket, ends the sending side, and answers all
// the peer sent back before it closed; closes `fd`. nullopt when `fd` is -1
// (the dial failed) or the send failed.
inline std::optional<std::string> exchange(int fd, std::string_view bytes) {
    if (fd < 0) return std::nullopt;
    if (!send_all(fd, bytes)) {
        ::close(fd);
        return std::nullopt;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_all(fd);
    ::close(fd);
    return reply;
}

// As exchange(), for a stream larger than the way's buffers: `bytes` go out
// from a thread of their own while what comes back is read; closes `fd`.
inline std::string echo_through(int fd, std::string_view bytes) {
    std::thread writer([&] {
        send_all(fd, bytes);
        ::shutdown(fd, SHUT_WR);
    });
    std::string back = read_all(fd);
    writer.join();
    ::close(fd);
    return back;
}

// A SOCKS5 CONNECT to 127.0.0.1:`port` on a dialled socket (no
// authentication); true once the proxy has answered with success, after
// which the stream is the destination's.
inline bool socks_connect(int fd, std::uint16_t port) {
    if (fd < 0) return false;
    const char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8),
                            static_cast<char>(port & 0xff)};
    if (!send_all(fd, std::string_view(request, sizeof request))) return false;
    char reply[12];
    std::size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(reply, 4) == std::string_view("\x05\x00\x05\x00", 4);
}

// socat serving every connection on a loopback port with `exec`.
class SocatServer {
  public:
    explicit SocatServer(const std::string& exec, std::uint16_t on_port = 0) : port(on_port ? on_port : free_port()) {
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        std::string target = "EXEC:" + exec;
        const char* argv[] = {"socat", listen.c_str(), target.c_str(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&m_pid, "socat", nullptr, &attr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
        // Listening once a connection is taken (bounded wait).
        for (int i = 0; i < 200; ++i) {
            int fd = dial(port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~SocatServer() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::uint16_t port;

  private:
    pid_t m_pid = -1;
};

inline Tunnel local_rule(std::uint16_t listen, std::uint16_t dest) {
    return Tunnel{TunnelKind::Local, listen, "127.0.0.1", dest};
}

inline Tunnel rule(TunnelKind kind, std::uint16_t listen, std::uint16_t dest = 0, std::string host = "127.0.0.1") {
    return Tunnel{kind, listen, kind == TunnelKind::Dynamic ? "" : std::move(host), dest};
}

class TunnelSessionTest : public ::testing::Test {
  protected:
    ssh::SshSession open_on(const Sshd& target, std::vector<Tunnel> tunnels, const Sshd* jump = nullptr,
                            TunnelLimits limits = {}) {
        ssh::SshParams p;
        p.target = password_hop(target);
        if (jump) p.jumps.push_back(password_hop(*jump));
        p.tunnels = std::move(tunnels);
        p.tunnel_limits = limits;
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        r->start();
        return std::move(r).take();
    }
    // Every Tunnels list received so far, parsed.
    std::vector<nlohmann::json> lists() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events.all)
            if (auto* t = std::get_if<events::Tunnels>(&e))
                out.push_back(nlohmann::json::parse(t->json.value_or("null")));
        return out;
    }
    // Waits until the latest list satisfies pred.
    template <class P> bool wait_list(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::size_t seen = 0;
        std::optional<nlohmann::json> last;
        bool met = events.wait(
            [&] {
                for (; seen < events.all.size(); ++seen)
                    if (auto* t = std::get_if<events::Tunnels>(&events.all[seen]))
                        last = nlohmann::json::parse(t->json.value_or("null"));
                return last && pred(*last);
            },
            limit);
        if (!met) std::fprintf(stderr, "the last Tunnels list: %s\n", last ? last->dump().c_str() : "(none)");
        return met;
    }
    bool wait_states(std::vector<std::string> states) {
        return wait_list([&](const nlohmann::json& l) {
            if (l.size() != states.size()) return false;
            for (std::size_t i = 0; i < states.size(); ++i)
                if (l[i]["state"] != states[i]) return false;
            return true;
        });
    }

    TestKnownHosts known;
    Events events;
};

} // namespace qarn::test
