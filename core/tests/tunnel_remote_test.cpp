// Remote tunnels through a real OpenSSH server on this machine: the port
// the server listens on is dialled here as its own clients would, and the
// connections it carries back reach socat servers on loopback.
#include "tunnel_support.hpp"

namespace qarn::test {
namespace {

class TunnelRemoteTest : public SuiteSshd<TunnelRemoteTest, TunnelSessionTest> {};

// The server's listener is up once the rule is active; a dial that races
// its start is retried (bounded).
int dial_server(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        int fd = dial(port);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

TEST_F(TunnelRemoteTest, ServerSidePortsReachTheirLocalDestinations) {
    SocatServer echo("cat");
    SocatServer counter("'wc -c'");
    std::uint16_t p1 = free_port(), p2 = free_port();
    // Two requests on one connection: the second goes out after the first's answer.
    auto session = open_on(*s_server, {rule(TunnelKind::Remote, p1, echo.port), rule(TunnelKind::Remote, p2, counter.port)});
    ASSERT_TRUE(wait_states({"active", "active"}));

    // Two connections at once on the same port, each its own copy.
    int a = dial_server(p1), b = dial_server(p1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(send_all(a, "first"));
    ASSERT_TRUE(send_all(b, "second"));
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 2; }));
    ::shutdown(a, SHUT_WR);
    ::shutdown(b, SHUT_WR);
    EXPECT_EQ(read_all(a), "first");
    EXPECT_EQ(read_all(b), "second");
    ::close(a);
    ::close(b);

    EXPECT_EQ(exchange(dial_server(p2), std::string(300000, 'x')), "300000\n");
    EXPECT_TRUE(wait_list(
        [](const nlohmann::json& l) { return l[0]["connections"] == 0 && l[1]["connections"] == 0; }));
    auto last = lists().back();
    EXPECT_TRUE(last[0]["error"].empty());
    EXPECT_TRUE(last[1]["error"].empty());
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

// A server may open channels without end: past the cap they are refused,
// and what is open keeps working.
TEST_F(TunnelRemoteTest, ConnectionsPastTheCapAreRefused) {
    SocatServer echo("cat");
    std::uint16_t port = free_port();
    auto session = open_on(*s_server, {rule(TunnelKind::Remote, port, echo.port)}, nullptr, {.remote_connections = 2});
    ASSERT_TRUE(wait_states({"active"}));
    int a = dial_server(port), b = dial_server(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 2; }));
    int c = dial_server(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_all(c), ""); // the server closes it when its channel is refused
    ::close(c);
    for (int fd : {a, b})
        EXPECT_EQ(exchange(fd, "still here"), "still here");
    EXPECT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0; }));
    // Below the cap again: a new one is served.
    EXPECT_EQ(exchange(dial_server(port), "again"), "again");
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelRemoteTest, UnresolvableDestinationClosesTheServerSide) {
    std::uint16_t port = free_port();
    auto session = open_on(*s_server, {rule(TunnelKind::Remote, port, 9, "no-such-host.invalid")});
    ASSERT_TRUE(wait_states({"active"}));
    int fd = dial_server(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), ""); // the channel is closed, so is the server's client
    ::close(fd);
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 0 && !l[0]["error"].empty(); },
                          60s));
    auto last = lists().back()[0];
    EXPECT_EQ(last["state"], "active");
    ASSERT_GE(last["error"].size(), 2u);
    EXPECT_EQ(last["error"][0]["code"], "tunnel.connectFailed");
    EXPECT_EQ(last["error"][0]["params"]["dest"], "no-such-host.invalid:9");
    EXPECT_TRUE(last["error"][1].contains("text"));
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(TunnelRemoteTest, ConnectionsEndWithTheSessionAndThePortIsFreed) {
    SocatServer echo("cat");
    std::uint16_t port = free_port();
    auto session = open_on(*s_server, {rule(TunnelKind::Remote, port, echo.port)});
    ASSERT_TRUE(wait_states({"active"}));
    int fd = dial_server(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "open"));
    ASSERT_TRUE(wait_list([](const nlohmann::json& l) { return l[0]["connections"] == 1; }));
    session.close();
    ASSERT_TRUE(events.wait_closed());
    std::string rest = read_all(fd);
    EXPECT_TRUE(rest == "" || rest == "open") << rest;
    ::close(fd);
    // The server lets the port go with the connection (its session process
    // ends a moment later): bindable again within a bounded wait.
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = can_listen(port);
        if (!free) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(free) << port;
}

TEST_F(TunnelRemoteTest, ServerThatAllowsOnlyLocalForwardsRefusesThePort) {
    std::string why;
    auto server = Sshd::start({.tcp_forwarding = "local"}, &why);
    ASSERT_NE(server, nullptr) << why;
    SocatServer echo("cat");
    std::uint16_t remote = free_port(), local = free_port();
    auto session = open_on(*server, {rule(TunnelKind::Remote, remote, echo.port), rule(TunnelKind::Local, local, echo.port)});
    ASSERT_TRUE(wait_states({"failed", "active"}));
    auto error = lists().back()[0]["error"];
    ASSERT_GE(error.size(), 2u);
    EXPECT_EQ(error[0]["code"], "tunnel.remoteDenied");
    EXPECT_EQ(error[0]["params"]["port"], std::to_string(remote));
    EXPECT_TRUE(error[1].contains("text"));
    // Local forwarding still works on the same connection.
    EXPECT_EQ(exchange(dial(local), "ping"), "ping");
    session.close();
    ASSERT_TRUE(events.wait_closed());
}

} // namespace
} // namespace qarn::test
