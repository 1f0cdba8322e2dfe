// What a remote desktop puts on the wire, as the servers receive it: the
// connection request (before TLS) names nobody, the TLS hello names the
// host (and no address), and the client info carries the user name and an
// empty time zone whatever this machine's zone is.
#include "rdp/server_name.hpp"
#include "rdp/silent_tls.hpp"
#include "rdp/test_server.hpp"
#include "rdp_support.hpp"

using namespace qarn;
using namespace std::chrono_literals;
using qarn::test::ShadowServer;

namespace {

struct RdpWireTest : ::testing::Test {
    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");
};

TEST(RdpServerNameTest, HostNamesGoOutAsTheyAreAddressesNotAtAll) {
    const std::string long_label(64, 'a');
    struct Row {
        std::string host;
        std::optional<std::string> name; // nullopt: no server name
        bool refused = false;
    } rows[] = {
        {"localhost", "localhost"},
        {"Desk-01.corp.example.", "Desk-01.corp.example."},
        {"my_host", "my_host"},
        {"127.0.0.1", std::nullopt},
        {"::1", std::nullopt},
        {"fe80::1", std::nullopt},
        {"bad host", std::nullopt, true},
        {"a..b", std::nullopt, true},
        {"host:3389", std::nullopt, true},
        {"-lead.example", std::nullopt, true},
        {long_label + ".example", std::nullopt, true},
        {"", std::nullopt, true},
    };
    for (const auto& r : rows) {
        auto name = rdp::tls_server_name(r.host);
        if (r.refused) {
            ASSERT_FALSE(name.ok()) << r.host;
            EXPECT_EQ(name.error().display(), "rdp.tls");
            continue;
        }
        ASSERT_TRUE(name.ok()) << r.host;
        EXPECT_EQ(*name, r.name) << r.host;
    }
}

TEST_F(RdpWireTest, TheConnectionRequestNamesNobodyAndTheHelloNamesTheHost) {
    struct Row {
        const char* host;
        std::optional<std::string> sni;
    } rows[] = {
        {"localhost", "localhost"},
        {"127.0.0.1", std::nullopt}, // TLS names no addresses
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.host);
        test::SilentAfterTls listener;
        ASSERT_NE(listener.port(), 0);
        auto params = test::params_for(r.host, listener.port(), "pw");
        params.username = "wire-user";
        auto o = test::open_desktop(std::move(params), trust, rdp::StageLimits{2s, 5s, 1s});
        ASSERT_TRUE(o.error);
        ASSERT_TRUE(listener.handshake_done());
        std::string request = listener.request();
        ASSERT_GT(request.size(), 11u) << "a TPKT header and an X.224 connection request";
        EXPECT_EQ(request.find("Cookie:"), std::string::npos);
        EXPECT_EQ(request.find("wire-user"), std::string::npos);
        // The X.224 request is the TPKT header, the request's own 7 bytes
        // and the 8-byte negotiation request: nothing else.
        EXPECT_EQ(request.size(), 4u + 7u + 8u);
        EXPECT_EQ(listener.server_name(), r.sni);
    }
}

// The server logs in with the client info's password only when the client
// asks for auto-logon: with a password it does (FreeRDP's and Microsoft's
// clients do the same), without one the server's login screen is what is
// left. FreeRDP would ask for auto-logon by itself on any TLS connection
// with a user, an empty password too.
TEST_F(RdpWireTest, TheClientInfoCarriesTheUserAnEmptyTimeZoneAndAutoLogonWithAPassword) {
    struct Row {
        const char* password;
        const char* autologon;
        const char* logon;
    } rows[] = {
        {"any", "autologon 1", "logon auto"},
        {"", "autologon 0", "logon window"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("password \"") + r.password + "\"");
        std::string why;
        auto server = test::RdpTestServer::start(&why);
        ASSERT_NE(server, nullptr) << why;
        auto o = test::open_desktop(test::params_for("localhost", server->port(), r.password), trust);
        ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
        auto user = server->wait_line("user ");
        ASSERT_TRUE(user);
        EXPECT_EQ(*user, std::string("user ") + ShadowServer::user());
        auto zone = server->wait_line("timezone ");
        ASSERT_TRUE(zone);
        // Bias, both names, dates and biases: 172 bytes, all zero.
        EXPECT_EQ(*zone, "timezone " + std::string(2 * 172, '0'));
        EXPECT_EQ(server->wait_line("autologon ").value_or("(none)"), r.autologon);
        EXPECT_EQ(server->wait_line("logon ").value_or("(none)"), r.logon);
        // The build number FreeRDP's own client sends; servers gate the
        // reactivation after a monitor layout on it being above 419.
        EXPECT_EQ(server->wait_line("build ").value_or("(none)"), "build 18363");
        o.session->close();
    }
}

} // namespace
