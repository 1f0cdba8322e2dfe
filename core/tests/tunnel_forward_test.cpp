// Local forwarding through a real OpenSSH server: socat servers on loopback
// behind the tunnel, plain sockets in front of it, the status lists as the
// session's Tunnels events carry them.
#include "tunnel_support.hpp"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>

namespace qarn::test {
namespace {

class TunnelForwardTest : public SuiteSshd<TunnelForwardTest, TunnelSessionTest> {
  protected:
    ssh::SshSession open(std::vector<Tunnel> tunnels, const Sshd* jump = nullptr) {
        return open_on(*s_server, std::move(tunnels), jump);
    }

};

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

    // 64 MiB up to the echo and the same back at once, byte for byte.
    std::string payload(64u << 20, '\0');
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&payload[i], &v, 8);
    }
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    std::string back = echo_through(fd, payload);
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
    EXPECT_EQ(exchange(dial(listen), std::string(100000, 'x')), "100000\n");
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// Reads until `want` bytes came, within `limit`; what came.
std::string read_for(int fd, std::size_t want, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The worker leaves a listener or a connection alone once it found nothing
// there, until a poll says otherwise. While a download keeps the loop
// busy, a connection that has been quiet and speaks again, and a new
// connection on another rule, are still carried.
TEST_F(TunnelForwardTest, QuietConnectionsAreHeardDuringAFlood) {
    SocatServer flood("'cat /dev/zero'");
    SocatServer echo("cat");
    std::uint16_t flood_port = free_port(), echo_port = free_port();
    auto session = open({local_rule(flood_port, flood.port), local_rule(echo_port, echo.port)});
    ASSERT_TRUE(wait_states({"active", "active"}));
    int quiet = dial(echo_port);
    ASSERT_GE(quiet, 0);
    ASSERT_TRUE(send_all(quiet, "first\n"));
    ASSERT_EQ(read_for(quiet, 6, 10s), "first\n");

    int down = dial(flood_port);
    ASSERT_GE(down, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> got{0};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (!stop) {
            ssize_t n = ::recv(down, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    auto wait_got = [&](std::size_t at_least) {
        for (int i = 0; i < 3000 && got < at_least; ++i)
            std::this_thread::sleep_for(10ms);
        return got >= at_least;
    };
    EXPECT_TRUE(wait_got(8u << 20));

    ASSERT_TRUE(send_all(quiet, "again\n"));
    EXPECT_EQ(read_for(quiet, 6, 10s), "again\n");
    int fresh = dial(echo_port);
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(send_all(fresh, "new\n"));
    EXPECT_EQ(read_for(fresh, 4, 10s), "new\n");
    // And the download went on meanwhile.
    std::size_t before = got;
    EXPECT_TRUE(wait_got(before + (8u << 20)));

    stop = true;
    ::shutdown(down, SHUT_RDWR);
    reader.join();
    for (int fd : {down, quiet, fresh})
        ::close(fd);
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

    EXPECT_EQ(exchange(dial(free), "ping"), "ping");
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

// The entries of one rule in every list, in order: what the tab's bar shows.
struct Entry {
    std::uint32_t connections;
    std::string error; // the first part's code, or ""
    bool operator==(const Entry&) const = default;
};
std::vector<Entry> entries(const std::vector<nlohmann::json>& lists, std::size_t from) {
    std::vector<Entry> out;
    for (std::size_t i = from; i < lists.size(); ++i) {
        const auto& e = lists[i][0];
        EXPECT_EQ(e["state"], "active");
        out.push_back({e["connections"].get<std::uint32_t>(), e["error"].empty() ? "" : e["error"][0]["code"].get<std::string>()});
    }
    return out;
}

TEST_F(TunnelForwardTest, RefusedThenServedConnectionsPublishTheirSequence) {
    std::uint16_t dest = free_port(), listen = free_port();
    auto session = open({local_rule(listen, dest)});
    ASSERT_TRUE(wait_states({"active"}));
    const std::size_t before = lists().size();
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0 && !l[0]["error"].empty(); }));
    const std::string failed = "tunnel.connectFailed";
    EXPECT_EQ(entries(lists(), before), (std::vector<Entry>{{1, ""}, {1, failed}, {0, failed}}));

    // The destination comes up: the next connection clears the error once its channel is open.
    SocatServer echo("cat", dest);
    const std::size_t middle = lists().size();
    EXPECT_EQ(exchange(dial(listen), "ping"), "ping");
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0 && l[0]["error"].empty(); }));
    EXPECT_EQ(entries(lists(), middle), (std::vector<Entry>{{1, failed}, {1, ""}, {0, ""}}));
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, SeveralConnectionsAtOnceAreCounted) {
    SocatServer echo("cat");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)});
    ASSERT_TRUE(wait_states({"active"}));
    constexpr int kClients = 6;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(dial(listen));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), "client " + std::to_string(i) + "\n"));
    }
    // Every one open at once, each with its own answer.
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == kClients; }));
    for (int i = 0; i < kClients; ++i) {
        std::string want = "client " + std::to_string(i) + "\n", got;
        char buf[64];
        while (got.size() < want.size()) {
            ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, want);
    }
    for (int fd : fds) {
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_all(fd), "");
        ::close(fd);
    }
    EXPECT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0; }));
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// A destination that never takes the connection: its listener's queue is
// full, so sshd's connect waits and the channel open stays unanswered.
// The listeners of a session take at most `local_connections` at once,
// local and dynamic together: past it a connection is closed as soon as it
// is accepted and the rules' lists do not change; the open ones go on, and
// the listener serves again once one has ended.
TEST_F(TunnelForwardTest, ConnectionsPastTheCapAreClosedAtOnce) {
    SocatServer echo("cat");
    std::uint16_t local = free_port(), dynamic = free_port();
    auto session = open_on(*s_server, {local_rule(local, echo.port), rule(TunnelKind::Dynamic, dynamic)}, nullptr,
                           {.local_connections = 2});
    ASSERT_TRUE(wait_states({"active", "active"}));
    int held_local = dial(local), held_dynamic = dial(dynamic);
    ASSERT_TRUE(socks_connect(held_dynamic, echo.port));
    auto counts = [](int a, int b) {
        return [a, b](const nlohmann::json& l) { return l[0]["connections"] == a && l[1]["connections"] == b; };
    };
    ASSERT_TRUE(wait_list(counts(1, 1)));

    struct Row {
        const char* name;
        std::uint16_t port;
        std::string sent; // what an accepted connection would answer
    } rows[] = {
        {"local", local, "ping"},
        {"dynamic", dynamic, std::string("\x05\x01\x00", 3) + "ping"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = exchange(dial(r.port), r.sent); // nullopt when the close beat the send
        EXPECT_TRUE(!got || got->empty()) << *got;
    }
    EXPECT_EQ(exchange(held_local, "still here"), "still here");
    EXPECT_EQ(exchange(held_dynamic, "and here"), "and here");
    ASSERT_TRUE(wait_list(counts(0, 0)));
    for (const auto& l : lists()) {
        EXPECT_LE(l[0]["connections"], 1) << l.dump();
        EXPECT_LE(l[1]["connections"], 1) << l.dump();
        EXPECT_TRUE(l[0]["error"].empty() && l[1]["error"].empty()) << l.dump();
    }
    EXPECT_EQ(exchange(dial(local), "again"), "again");
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, OpenThatTheServerNeverAnswersGivesUpAtTheLimit) {
    // (A kernel that resets connections to a full queue instead makes the
    // open fail at once; there is nothing to wait for then.)
    std::ifstream overflow("/proc/sys/net/ipv4/tcp_abort_on_overflow");
    int resets = 0;
    if (overflow >> resets && resets != 0) GTEST_SKIP() << "tcp_abort_on_overflow is set";
    BoundPort stuck;
    ASSERT_EQ(::listen(stuck.fd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto a = loopback(stuck.port);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::uint16_t listen = free_port();
    auto session = open_on(*s_server, {local_rule(listen, stuck.port)}, nullptr, {.open_limit = 1500ms});
    ASSERT_TRUE(wait_states({"active"}));
    auto t0 = std::chrono::steady_clock::now();
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), ""); // closed without a byte
    ::close(fd);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0 && !l[0]["error"].empty(); }));
    auto error = lists().back()[0]["error"];
    EXPECT_EQ(error[0]["code"], "tunnel.connectFailed");
    EXPECT_EQ(error[0]["params"]["dest"], "127.0.0.1:" + std::to_string(stuck.port));
    EXPECT_EQ(error[1]["text"], "direct-tcpip: no answer from the server within 1.5 s");
    // The session goes on: a command still runs.
    EXPECT_TRUE(session.exec_wait("true", 10s).ok());
    session.close();
    ASSERT_TRUE(events.wait_closed());
    for (int f : fillers)
        ::close(f);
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
    std::string back = echo_through(fd, payload);
    EXPECT_TRUE(back == payload) << back.size();
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelForwardTest, JumpHostThatDiesEndsTheSessionAndFreesThePort) {
    std::string why;
    auto jump = Sshd::start({}, &why);
    ASSERT_NE(jump, nullptr) << why;
    SocatServer echo("cat");
    std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)}, jump.get());
    ASSERT_TRUE(wait_states({"active"}));
    int fd = dial(listen);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "open"));
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 1; }));
    jump->kill_all();
    ASSERT_TRUE(events.wait_closed(60s));
    // The forwarded connection ended with it, and the listener is gone.
    std::string rest = read_all(fd);
    EXPECT_TRUE(rest == "" || rest == "open") << rest;
    ::close(fd);
    EXPECT_TRUE(can_listen(listen));
}

TEST_F(TunnelForwardTest, ClosingTheSessionFreesEveryPort) {
    SocatServer echo("cat");
    std::uint16_t a = free_port(), b = free_port(), c = free_port();
    auto session = open({local_rule(a, echo.port), local_rule(b, echo.port), rule(TunnelKind::Dynamic, c)});
    ASSERT_TRUE(wait_states({"active", "active", "active"}));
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
    for (std::uint16_t port : {a, b, c})
        EXPECT_TRUE(can_listen(port)) << port;
}

} // namespace
} // namespace qarn::test
