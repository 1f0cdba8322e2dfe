// Servers that offer standard RDP security only, which this client does not
// offer: the open fails in the negotiation saying so, and nothing of the
// user leaves the client after the server's answer. Also what Debian's xrdp
// (alone, without a session manager) sees of the client info.
#include "rdp/silent_tls.hpp"
#include "rdp/xrdp.hpp"
#include "rdp_support.hpp"

using namespace qarn;
using namespace std::chrono_literals;
using qarn::test::ShadowSecurity;
using qarn::test::ShadowServer;
using qarn::test::SilentAfterTls;

namespace {

struct RdpSecurityTest : ::testing::Test {
    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");
};

constexpr const char* kStandardOnly = "the server insists on standard RDP security";

void expect_standard_only(const test::Opened& o) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->display(), "rdp.negotiate") << test::chain_text(*o.error);
    ASSERT_NE(o.error->cause(), nullptr);
    EXPECT_EQ(o.error->cause()->display().rfind(kStandardOnly, 0), 0u) << test::chain_text(*o.error);
    EXPECT_LT(o.took, 10s);
}

TEST_F(RdpSecurityTest, AServerOfferingOnlyStandardSecuritySaysSo) {
    struct Row {
        const char* name;
        SilentAfterTls::Answer answer;
    } rows[] = {
        {"selects standard security (xrdp's answer)", SilentAfterTls::Answer::StandardSelected},
        {"refuses TLS (Windows' answer)", SilentAfterTls::Answer::TlsNotAllowed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SilentAfterTls server(r.answer);
        ASSERT_NE(server.port(), 0);
        auto o = test::open_desktop(test::params_for("127.0.0.1", server.port(), "secret"), trust,
                                    rdp::StageLimits{5s, 5s, 5s});
        expect_standard_only(o);
        ASSERT_TRUE(test::wait_for([&] { return server.client_gone(); }));
        EXPECT_EQ(server.bytes_after_confirm(), 0u) << "the client went on under standard RDP security";
    }
}

TEST_F(RdpSecurityTest, TheShadowServerWithStandardSecurityOnly) {
    auto server = ShadowServer::start(ShadowSecurity::RdpOnly);
    ASSERT_NE(server, nullptr);
    expect_standard_only(test::open_desktop(test::params_for("127.0.0.1", server->port(), ShadowServer::password()),
                                            trust, rdp::StageLimits{5s, 5s, 5s}));
}

TEST_F(RdpSecurityTest, XrdpWithStandardSecurityOnly) {
    std::string why;
    auto xrdp = test::Xrdp::start("rdp", &why);
    if (!xrdp) GTEST_SKIP() << why;
    expect_standard_only(test::open_desktop(test::params_for("127.0.0.1", xrdp->port(), "secret"), trust,
                                            rdp::StageLimits{5s, 5s, 5s}));
}

// Without network-level authentication xrdp logs in with the client info's
// password only when auto-logon is asked for; otherwise it draws its login
// window and the user types the password a second time.
TEST_F(RdpSecurityTest, XrdpTakesTheTypedPasswordWithoutItsLoginWindow) {
    std::string why;
    auto xrdp = test::Xrdp::start("tls", &why);
    if (!xrdp) GTEST_SKIP() << why;
    auto o = test::open_desktop(test::params_for("127.0.0.1", xrdp->port(), "secret"), trust);
    ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
    o.session->start();
    auto decided = [&] {
        std::string log = xrdp->log();
        return log.find("draw login window") != std::string::npos ||
               log.find("connecting to sesman") != std::string::npos; // logging in straight away
    };
    EXPECT_TRUE(test::wait_for(decided, 20s)) << xrdp->log();
    std::string log = xrdp->log();
    EXPECT_NE(log.find("Client supplied password"), std::string::npos) << log;
    EXPECT_EQ(log.find("draw login window"), std::string::npos) << log;
    o.session->close();
}

} // namespace
