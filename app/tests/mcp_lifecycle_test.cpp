// The MCP server following its settings: start, a port in use, a port
// change, disabling while a call waits and enabling again at once, idle
// connections at a stop, the connection limit, stream time-outs around a
// waiting call, a client that goes away while its call waits and one that
// only ends its sending side, and the limits of connections that have not
// authenticated.
#include "support/mcp_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLifecyclePing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kCall = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_sessions"}})";

// Tool calls that wait until the test lets them finish.
class ParkedCalls {
  public:
    app::mcp::ToolRunner runner() {
        return [this](const std::string&, json::Json, std::shared_ptr<runtime::StopSignal> abandon,
                      app::mcp::ToolDone done) {
            {
                std::lock_guard lock(m_mutex);
                m_done.push_back(std::move(done));
                m_abandons.push_back(abandon);
            }
            abandon->on_raise([this] {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_abandoned;
                }
                m_cv.notify_all();
            });
            m_cv.notify_all();
        };
    }
    bool wait_parked(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 30s, [&] { return m_done.size() >= n; });
    }
    int abandoned() {
        std::lock_guard lock(m_mutex);
        return m_abandoned;
    }
    bool wait_abandoned(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 30s, [&] { return m_abandoned >= n; });
    }
    void finish_all(const std::string& text) {
        std::vector<app::mcp::ToolDone> done;
        {
            std::lock_guard lock(m_mutex);
            done.swap(m_done);
        }
        for (auto& d : done)
            d(agent::ToolResult{"", {agent::text_content(text)}, false});
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<app::mcp::ToolDone> m_done;
    std::vector<std::shared_ptr<runtime::StopSignal>> m_abandons;
    int m_abandoned = 0;
};

bool accepts_connections(std::uint16_t port) { return RawHttp(port).connected(); }

bool accepts_on_ipv6_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The listening socket of this process on 127.0.0.1:port, found among its
// descriptors; -1 when there is none.
int listening_socket(std::uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

class McpLifecycleTest : public McpFixture {
  protected:
    void SetUp() override {
        McpFixture::SetUp();
        run_tool = parked.runner();
    }
    void set(bool enabled, std::uint16_t p) {
        copilot->change([&](app::Settings& s) {
            s.mcp_enabled = enabled;
            s.mcp_port = p;
        });
    }
    nlohmann::json last_status() {
        auto all = services.events("mcp-status");
        return all.empty() ? nlohmann::json() : all.back();
    }
    int ping_status(std::uint16_t p) {
        RawHttp client(p);
        if (!client.connected()) return 0;
        client.send(mcp_post(kLifecyclePing));
        auto reply = client.read();
        return reply ? reply->status : -1;
    }

    ParkedCalls parked;
};

TEST_F(McpLifecycleTest, DisabledAnnouncesOnceAndListensNowhere) {
    set(false, port);
    app::mcp::apply(host());
    auto status = services.events("mcp-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].dump(),
              nlohmann::json::parse(std::string(R"({"enabled":false,"port":)") + std::to_string(port) +
                                    R"(,"token":")" + kMcpToken + R"(","running":false,"error":null})")
                  .dump());
    EXPECT_FALSE(accepts_connections(port));
}

TEST_F(McpLifecycleTest, AFreePortServesOnTheIpv4LoopbackOnly) {
    app::mcp::apply(host());
    ASSERT_EQ(services.events("mcp-status").size(), 1u);
    EXPECT_EQ(last_status()["running"], true);
    EXPECT_EQ(last_status()["error"], nullptr);
    EXPECT_EQ(ping_status(port), 200);
    EXPECT_FALSE(accepts_on_ipv6_loopback(port));
}

TEST_F(McpLifecycleTest, APortInUseIsRecordedAsABindFailure) {
    int holder = hold_port(port);
    ASSERT_GE(holder, 0);

    app::mcp::apply(host());
    ::close(holder);
    ASSERT_EQ(services.events("mcp-status").size(), 1u);
    auto status = last_status();
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["enabled"], true);
    ASSERT_TRUE(status["error"].is_array());
    ASSERT_EQ(status["error"].size(), 2u);
    EXPECT_EQ(status["error"][0]["code"], "mcp.bind");
    EXPECT_EQ(status["error"][0]["params"]["port"], std::to_string(port));
    EXPECT_EQ(status["error"][1]["text"], "Address already in use");
    EXPECT_FALSE(running());
}

TEST_F(McpLifecycleTest, PortZeroIsRefusedLikeAPortInUse) {
    set(true, 0);
    app::mcp::apply(host());
    auto status = last_status();
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["error"][0]["code"], "mcp.bind");
    EXPECT_EQ(status["error"][0]["params"]["port"], "0");
}

TEST_F(McpLifecycleTest, APortChangeClosesTheOldListenerAndOpensTheNewOne) {
    start();
    std::uint16_t moved = test::free_loopback_port();
    ASSERT_NE(moved, port);
    set(true, moved);
    app::mcp::apply(host());
    ASSERT_EQ(services.events("mcp-status").size(), 2u);
    EXPECT_EQ(last_status()["running"], true);
    EXPECT_EQ(last_status()["port"], moved);
    EXPECT_FALSE(accepts_connections(port));
    EXPECT_EQ(ping_status(moved), 200);
    port = moved;
}

TEST_F(McpLifecycleTest, DisablingWhileACallWaitsLetsItFinishAndTheSamePortBindsAgainAtOnce) {
    start();
    RawHttp waiting(port);
    ASSERT_TRUE(waiting.send(mcp_post(kCall)));
    ASSERT_TRUE(parked.wait_parked(1));

    set(false, port);
    app::mcp::apply(host());
    EXPECT_EQ(last_status()["running"], false);
    EXPECT_FALSE(accepts_connections(port));

    set(true, port);
    app::mcp::apply(host());
    EXPECT_EQ(last_status()["running"], true);
    EXPECT_EQ(last_status()["error"], nullptr);
    EXPECT_EQ(ping_status(port), 200);

    parked.finish_all("finished late");
    auto reply = waiting.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(
        reply->body,
        R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"finished late"}],"isError":false}})");
    // Its server has stopped: the connection closes after this answer.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(waiting.closed_by_peer());
}

TEST_F(McpLifecycleTest, AStopClosesIdleKeepAliveConnections) {
    start();
    RawHttp idle(port);
    ASSERT_TRUE(idle.send(mcp_post(kLifecyclePing)));
    ASSERT_TRUE(idle.read());
    set(false, port);
    app::mcp::apply(host());
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST_F(McpLifecycleTest, AServeFailureOfTheCurrentServerIsRecordedAndAnnounced) {
    start();
    int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    // A listening socket shut down under the listener fails its accept for good.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    ASSERT_TRUE(services.wait_events("mcp-status", 2));
    auto status = last_status();
    EXPECT_EQ(status["running"], false);
    ASSERT_TRUE(status["error"].is_array());
    EXPECT_EQ(status["error"][0].dump(), R"({"code":"mcp.serve","params":{}})");
    EXPECT_FALSE(running());
    // The next apply starts afresh.
    app::mcp::apply(host());
    EXPECT_EQ(last_status()["running"], true);
    EXPECT_EQ(last_status()["error"], nullptr);
    EXPECT_EQ(ping_status(port), 200);
}

TEST_F(McpLifecycleTest, StreamTimeOutsNeverCutAWaitingCall) {
    limits.idle = 300ms;
    limits.read = 300ms;
    start();
    RawHttp waiting(port);
    ASSERT_TRUE(waiting.send(mcp_post(kCall)));
    ASSERT_TRUE(parked.wait_parked(1));
    // A connection that sends nothing is closed by the idle limit, so that
    // much time has passed for the waiting one too.
    RawHttp silent(port);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closed_by_peer());
    parked.finish_all("still here");
    auto reply = waiting.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Also when the client had sent its next request behind the call: that one
// is read ahead while the call waits, so the client's going is still seen.
TEST_F(McpLifecycleTest, AClientThatGoesAwayAbandonsItsWaitingCall) {
    start();
    int gone = 0;
    for (const std::string& behind : {std::string(), mcp_post(kLifecyclePing), mcp_post(kCall) + mcp_post(kCall)}) {
        SCOPED_TRACE(behind.size());
        {
            RawHttp waiting(port);
            ASSERT_TRUE(waiting.send(mcp_post(kCall) + behind));
            ASSERT_TRUE(parked.wait_parked(1));
        }
        EXPECT_TRUE(parked.wait_abandoned(++gone));
        parked.finish_all("nobody reads this");
    }
    EXPECT_EQ(ping_status(port), 200);
    EXPECT_EQ(parked.abandoned(), gone);
}

// In order, also when the client ends its sending side after the second:
// a request read ahead before the end of its stream is still answered.
TEST_F(McpLifecycleTest, APipelinedRequestBehindAWaitingCallIsAnsweredAfterIt) {
    start();
    for (bool shut : {false, true}) {
        SCOPED_TRACE(shut ? "then the sending side ends" : "the client stays");
        RawHttp client(port);
        ASSERT_TRUE(client.send(mcp_post(kCall) + mcp_post(kLifecyclePing)));
        if (shut) {
            ASSERT_TRUE(client.shutdown_send());
        }
        ASSERT_TRUE(parked.wait_parked(1));
        parked.finish_all("first");
        auto first = client.read_final();
        auto second = client.read_final();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->body.find("first"), std::string::npos);
        EXPECT_EQ(second->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }
    EXPECT_EQ(parked.abandoned(), 0);
}

TEST_F(McpLifecycleTest, AtTheConnectionLimitTheNextClientWaitsForAFreeSlot) {
    limits.connections = 2;
    start();
    auto a = std::make_unique<RawHttp>(port);
    RawHttp b(port);
    ASSERT_TRUE(a->send(mcp_post(kLifecyclePing)) && b.send(mcp_post(kLifecyclePing)));
    ASSERT_TRUE(a->read() && b.read());
    RawHttp third(port); // held in the backlog
    ASSERT_TRUE(third.send(mcp_post(kLifecyclePing)));
    EXPECT_FALSE(third.read(300ms));
    a.reset();
    auto reply = third.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Ending the sending side after a whole request is no departure: the
// answer comes, and the connection closes after it.
TEST_F(McpLifecycleTest, AClientThatEndsItsSendingSideGetsItsAnswer) {
    start();
    for (int round = 0; round < 20; ++round) {
        RawHttp client(port);
        ASSERT_TRUE(client.send(mcp_post(kLifecyclePing)) && client.shutdown_send());
        auto reply = client.read_final();
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        EXPECT_TRUE(client.closed_by_peer());
    }
    RawHttp waiting(port);
    ASSERT_TRUE(waiting.send(mcp_post(kCall)) && waiting.shutdown_send());
    ASSERT_TRUE(parked.wait_parked(1));
    // A second client that closes whole is told apart from it meanwhile.
    {
        RawHttp gone(port);
        ASSERT_TRUE(gone.send(mcp_post(kCall)) && gone.shutdown_send());
        ASSERT_TRUE(parked.wait_parked(2));
    }
    ASSERT_TRUE(parked.wait_abandoned(1));
    parked.finish_all("answered after the half-close");
    auto reply = waiting.read_final();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("answered after the half-close"), std::string::npos);
    EXPECT_EQ(parked.abandoned(), 1);
}

// Until a connection has sent a whole request with the right token it has
// a short limit for everything: silent, refused, or dribbling a header.
// One that authenticated keeps the usual limits.
TEST_F(McpLifecycleTest, UnauthenticatedConnectionsHaveAShortLimit) {
    limits.unauthenticated = 300ms;
    start();
    RawHttp trusted(port);
    ASSERT_TRUE(trusted.send(mcp_post(kLifecyclePing)));
    ASSERT_TRUE(trusted.read());
    RawHttp silent(port);
    RawHttp refused(port);
    ASSERT_TRUE(refused.send(http_request("POST", "/mcp", {"Content-Type: application/json", bearer("f")}, kLifecyclePing)));
    auto reply = refused.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    RawHttp dribbling(port);
    const std::string request = mcp_post(kLifecyclePing);
    std::size_t sent = 0;
    auto started = std::chrono::steady_clock::now();
    // A byte at a time, within the idle limit each, never the whole header.
    while (!dribbling.closed_by_peer(50ms) && sent < request.size() - 4) {
        ASSERT_TRUE(dribbling.send(request.substr(sent++, 1)));
        ASSERT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
    EXPECT_LT(sent, request.size() - 4);
    // Well before the idle limit of 30 s.
    EXPECT_TRUE(silent.closed_by_peer(10s));
    EXPECT_TRUE(refused.closed_by_peer(10s));
    // The limit has passed for the authenticated one too, which goes on.
    ASSERT_TRUE(trusted.send(mcp_post(kLifecyclePing)));
    reply = trusted.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Idle connections that never authenticate cannot fill the server: past
// their number the oldest go, and a client with the token is served at
// once rather than after their limit.
TEST_F(McpLifecycleTest, IdleUnauthenticatedConnectionsLeaveRoomForAClient) {
    limits.connections = 16;
    limits.unauthenticated_connections = 4;
    limits.unauthenticated = 60s;
    start();
    std::vector<std::unique_ptr<RawHttp>> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(std::make_unique<RawHttp>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    RawHttp client(port);
    ASSERT_TRUE(client.send(mcp_post(kLifecyclePing)));
    auto reply = client.read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(idle.front()->closed_by_peer(10s));
}

} // namespace
