// Local forwarding through a real OpenSSH server: socat servers on loopback
// behind the tunnel, plain sockets in front of it, the status lists as the
// session's Tunnels events carry them.
#include "ssh_support.hpp"
#include "tunnel/runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <random>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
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

std::uint16_t free_port() { return BoundPort().port; }

// A connected client socket with a receive limit, or -1.
int dial(std::uint16_t port) {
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
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// socat serving every connection on a loopback port with `exec`.
class SocatServer {
  public:
    explicit SocatServer(const std::string& exec) : port(free_port()) {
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

Tunnel local_rule(std::uint16_t listen, std::uint16_t dest) {
    return Tunnel{TunnelKind::Local, listen, "127.0.0.1", dest};
}

class TunnelForwardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_server = Sshd::start({}, &why).release();
        ASSERT_NE(s_server, nullptr) << why;
    }
    static void TearDownTestSuite() { delete s_server; }

    ssh::SshSession open(std::vector<Tunnel> tunnels, const Sshd* jump = nullptr) {
        ssh::SshParams p;
        p.target = password_hop(*s_server);
        if (jump) p.jumps.push_back(password_hop(*jump));
        p.tunnels = std::move(tunnels);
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
    template <class P> bool wait_list(P pred) {
        return events.wait([&] {
            auto l = lists();
            return !l.empty() && pred(l.back());
        });
    }
    bool wait_states(std::vector<std::string> states) {
        return wait_list([&](const nlohmann::json& l) {
            if (l.size() != states.size()) return false;
            for (std::size_t i = 0; i < states.size(); ++i)
                if (l[i]["state"] != states[i]) return false;
            return true;
        });
    }

    static Sshd* s_server;
    TestKnownHosts known;
    Events events;
};
Sshd* TunnelForwardTest::s_server = nullptr;

TEST_F(TunnelForwardTest, NoRulesSendNoTunnelsEvent) {
    auto session = open({});
    ASSERT_TRUE(session.exec_wait("true", 10s).ok());
    events.drain();
    EXPECT_TRUE(lists().empty());
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, StreamBothWaysKeepsEveryByte) {
    SocatServer echo("cat");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)});
    ASSERT_TRUE(wait_states({"active"}));
    std::string first;
    for (const auto& e : events.all)
        if (auto* t = std::get_if<events::Tunnels>(&e); t && first.empty()) first = t->json.value_or("");
    EXPECT_EQ(first, R"([{"tunnel":{"kind":"local","listenPort":)" + std::to_string(listen) +
                         R"(,"destHost":"127.0.0.1","destPort":)" + std::to_string(echo.port) +
                         R"(},"state":"starting","error":[],"connections":0}])");

    std::string payload(12u << 20, '\0');
    std::mt19937 gen(7);
    for (auto& c : payload)
        c = static_cast<char>(gen());
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
        send_all(fd, payload);
        ::shutdown(fd, SHUT_WR);
    });
    std::string back = read_all(fd);
    writer.join();
    ::close(fd);
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload);
    // The count went up for the connection and down again when it closed.
    bool counted = false;
    EXPECT_TRUE(wait_list([&](const nlohmann::json& l) {
        counted = counted || l[0]["connections"] == 1;
        return counted && l[0]["connections"] == 0;
    }));
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// A byte of a long stream, from its offset.
char pattern(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// A client that sends without reading: the echo's reply backs up to the
// tunnel, which stops reading the channel, the window closes, and the
// client's sending stalls well short of the stream; once it reads, every
// byte arrives in order.
TEST_F(TunnelForwardTest, ClientThatStopsReadingStallsTheStream) {
    SocatServer echo("cat");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)});
    ASSERT_TRUE(wait_states({"active"}));
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    constexpr std::size_t kLimit = 256u << 20;
    std::size_t sent = 0;
    std::string chunk(65536, '\0');
    while (sent < kLimit) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) break; // stalled
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = pattern(sent + i);
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, kLimit);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::shutdown(fd, SHUT_WR);
    std::string back = read_all(fd);
    ::close(fd);
    ASSERT_EQ(back.size(), sent);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < back.size(); ++i)
        bad += back[i] != pattern(i);
    EXPECT_EQ(bad, 0u);
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, ReplyArrivesAfterTheClientsWriteShutdown) {
    SocatServer counter("'wc -c'");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, counter.port)});
    ASSERT_TRUE(wait_states({"active"}));
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, std::string(100000, 'x')));
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_all(fd);
    ::close(fd);
    EXPECT_EQ(reply, "100000\n");
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, TakenPortFailsOnlyThatRule) {
    SocatServer echo("cat");
    BoundPort taken;
    ASSERT_EQ(::listen(taken.fd, 1), 0);
    std::uint16_t free = free_port();
    auto session = open({local_rule(taken.port, echo.port), local_rule(free, echo.port)});
    ASSERT_TRUE(wait_states({"failed", "active"}));
    auto l = lists();
    EXPECT_EQ(l.front()[0]["state"], "starting");
    EXPECT_EQ(l.front()[1]["state"], "starting");
    auto error = l.back()[0]["error"];
    ASSERT_GE(error.size(), 2u);
    EXPECT_EQ(error[0]["code"], "tunnel.bindFailed");
    EXPECT_EQ(error[0]["params"]["port"], std::to_string(taken.port));
    EXPECT_TRUE(error[1].contains("text"));
    EXPECT_TRUE(l.back()[1]["error"].empty());

    int fd = dial(free);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "ping"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "ping");
    ::close(fd);
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, RefusedDestinationSetsTheRulesErrorUntilTheNextSuccess) {
    SocatServer echo("cat");
    std::uint16_t nobody = free_port();
    std::uint16_t bad = free_port(), good = free_port();
    auto session = open({local_rule(bad, nobody), local_rule(good, echo.port)});
    ASSERT_TRUE(wait_states({"active", "active"}));
    int fd = dial(bad);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), ""); // closed without a byte
    ::close(fd);
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0 && !l[0]["error"].empty(); }));
    auto last = lists().back();
    EXPECT_EQ(last[0]["state"], "active");
    EXPECT_EQ(last[0]["error"][0]["code"], "tunnel.connectFailed");
    EXPECT_EQ(last[0]["error"][0]["params"]["dest"], "127.0.0.1:" + std::to_string(nobody));
    EXPECT_TRUE(last[1]["error"].empty());
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, SessionBehindAJumpHostCarriesData) {
    std::string why;
    auto jump = Sshd::start({}, &why);
    ASSERT_NE(jump, nullptr) << why;
    SocatServer echo("cat");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)}, jump.get());
    ASSERT_TRUE(wait_states({"active"}));
    std::string payload(1u << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = pattern(i);
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
        send_all(fd, payload);
        ::shutdown(fd, SHUT_WR);
    });
    std::string back = read_all(fd);
    writer.join();
    ::close(fd);
    EXPECT_TRUE(back == payload) << back.size();
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, ClosingTheSessionFreesEveryPort) {
    SocatServer echo("cat");
    std::uint16_t a = free_port(), b = free_port();
    auto session = open({local_rule(a, echo.port), local_rule(b, echo.port)});
    ASSERT_TRUE(wait_states({"active", "active"}));
    int fd = dial(a);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "open"));
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 1; }));
    session.close();
    ASSERT_TRUE(events.wait_closed());
    // The forwarded connection ends with the session.
    std::string rest = read_all(fd);
    EXPECT_TRUE(rest == "" || rest == "open") << rest;
    ::close(fd);
    // (SO_REUSEADDR lets the closed connection's TIME_WAIT pass, never a listener.)
    for (std::uint16_t port : {a, b}) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto addr = loopback(port);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        EXPECT_EQ(::listen(s, 1), 0) << port;
        ::close(s);
    }
}

} // namespace
} // namespace qarn::test
