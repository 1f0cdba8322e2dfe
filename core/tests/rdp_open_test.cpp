// The remote-desktop connection sequence against FreeRDP's shadow server:
// successful opens deliver DesktopSize then a Frame, each failure stage
// reports its key, and sessions end cleanly without leaving threads.
#include "rdp_support.hpp"
#include "rdp/silent_tls.hpp"
#include "runtime/log.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <stdexcept>

using namespace qarn;
using namespace std::chrono_literals;
using qarn::test::ShadowSecurity;
using qarn::test::ShadowServer;
using qarn::test::wait_for;

namespace {
// How many of this process's threads block SIGPIPE (from SigBlk in
// /proc/self/task/*/status; SIGPIPE is signal 13, bit 12 of the mask).
std::size_t threads_blocking_sigpipe() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1) & 1)) ++n;
    }
    return n;
}


class RdpOpenTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("QARN_RDP_TEST_LOG")) log::install(log::Filter::parse("warn"), log::Color::Never);
    }
    static void TearDownTestSuite() {
        delete s_tls;
        delete s_nla;
        s_tls = s_nla = nullptr;
    }

    // The suite's TLS and NLA servers, each started on its first use and
    // kept for the rest of the suite: ctest runs one test per process, so a
    // test that needs neither starts none.
    static ShadowServer& tls() { return started(s_tls, ShadowSecurity::Tls); }
    static ShadowServer& nla() { return started(s_nla, ShadowSecurity::Nla); }
    static ShadowServer& started(ShadowServer*& slot, ShadowSecurity security) {
        if (!slot) {
            std::string why;
            slot = ShadowServer::start(security, &why).release();
            if (!slot) throw std::runtime_error("the shadow server did not start: " + why);
        }
        return *slot;
    }
    // What the started servers wrote, for failure messages.
    static std::string outputs() {
        std::string out;
        for (auto [name, server] : {std::pair{"TLS", s_tls}, std::pair{"NLA", s_nla}})
            if (server) out += std::string(name) + " server, painted " + std::to_string(server->painted()) + " times:\n" + server->output();
        return out;
    }

    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");

    // Starts the session and expects DesktopSize, then a Frame inside it.
    void expect_size_then_frame(test::Opened& o) {
        ASSERT_TRUE(o.session) << (o.error ? chain_text(*o.error) : "");
        o.session->start();
        std::vector<events::SessionEvent> seen;
        std::optional<events::DesktopSize> size;
        std::optional<events::Frame> frame;
        while (!frame) {
            auto e = test::next_event(o.events);
            ASSERT_TRUE(e) << "no frame arrived " << (size ? "after DesktopSize" : "and no DesktopSize") << "\n"
                           << outputs();
            if (auto* s = std::get_if<events::DesktopSize>(&*e)) {
                ASSERT_FALSE(size) << "two sizes before a frame";
                size = *s;
            } else if (auto* f = std::get_if<events::Frame>(&*e)) {
                ASSERT_TRUE(size) << "a frame before DesktopSize";
                frame = std::move(*f);
            } else {
                auto* closed = std::get_if<events::Closed>(&*e);
                ASSERT_EQ(closed, nullptr) << "closed early: " << parts_json(closed->parts) << "\n" << outputs();
                ASSERT_TRUE(std::holds_alternative<events::Notice>(*e)) << "unexpected event " << e->index();
            }
        }
        EXPECT_EQ(size->width, 1024);
        EXPECT_EQ(size->height, 768);
        ASSERT_GT(frame->width, 0);
        EXPECT_LE(frame->x + frame->width, size->width);
        EXPECT_LE(frame->y + frame->height, size->height);
        ASSERT_EQ(frame->rgba.size(), std::size_t{frame->width} * frame->height * 4);
        // The fixture paints pure red or pure green over Xvfb's white root
        // (red read as blue would show swapped channels); every alpha byte
        // is opaque.
        for (std::size_t i = 0; i < frame->rgba.size(); i += 4) {
            ASSERT_EQ(frame->rgba[i + 3], 255) << i;
        }
        std::array<int, 3> first{frame->rgba[0], frame->rgba[1], frame->rgba[2]};
        EXPECT_TRUE(first == (std::array<int, 3>{255, 0, 0}) || first == (std::array<int, 3>{0, 255, 0}) ||
                    first == (std::array<int, 3>{255, 255, 255}))
            << first[0] << "," << first[1] << "," << first[2];
    }

    static ShadowServer* s_tls;
    static ShadowServer* s_nla;
};
ShadowServer* RdpOpenTest::s_tls = nullptr;
ShadowServer* RdpOpenTest::s_nla = nullptr;

TEST_F(RdpOpenTest, TlsAndNlaOpensGiveDesktopSizeThenFrame) {
    for (ShadowServer* server : {&tls(), &nla()}) {
        SCOPED_TRACE(server == s_tls ? "TLS" : "NLA");
        auto o = test::open_desktop(test::params_for("127.0.0.1", server->port(), ShadowServer::password()), trust);
        expect_size_then_frame(o);
        o.session->close();
        auto rest = test::drain_events(o.events);
        ASSERT_FALSE(rest.empty());
        auto* closed = std::get_if<events::Closed>(&rest.back());
        ASSERT_NE(closed, nullptr);
        EXPECT_TRUE(closed->parts.empty());
    }
}

TEST_F(RdpOpenTest, EachFailingStageReportsItsKey) {
    test::SilentRdpListener silent;
    auto rdp_only = ShadowServer::start(ShadowSecurity::RdpOnly);
    ASSERT_NE(rdp_only, nullptr);
    std::uint16_t closed_port = 0;
    {
        test::SilentRdpListener gone; // bound a moment ago, closed now
        closed_port = gone.port();
    }
    rdp::StageLimits quick{2s, 2s, 2s};
    struct Row {
        const char* name;
        std::uint16_t port;
        const char* password;
        std::string key;
    } rows[] = {
        {"wrong NLA password", nla().port(), "not-the-password", "rdp.login"},
        {"standard RDP security only", rdp_only->port(), ShadowServer::password(), "rdp.negotiate"},
        {"closed port", closed_port, ShadowServer::password(), "net.connect target=127.0.0.1:" + std::to_string(closed_port)},
        {"silent listener", silent.port(), ShadowServer::password(), "rdp.negotiate"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto o = test::open_desktop(test::params_for("127.0.0.1", r.port, r.password), trust, quick);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->display(), r.key) << chain_text(*o.error);
        EXPECT_NE(o.error->cause(), nullptr) << "the library's text follows the key";
        EXPECT_LT(o.took, 10s);
        // A failed open releases its event sender: the queue closes.
        auto rest = test::drain_events(o.events, 5s);
        for (const auto& e : rest) EXPECT_FALSE(std::holds_alternative<events::Closed>(e));
    }
    EXPECT_TRUE(wait_for([] { return rdp::running_desktops() == 0; }));
}

TEST_F(RdpOpenTest, ASilentServerDuringNlaFailsTheLoginWithinItsLimit) {
    test::SilentAfterTls silent;
    ASSERT_NE(silent.port(), 0);
    auto o = test::open_desktop(test::params_for("127.0.0.1", silent.port(), ShadowServer::password()), trust,
                                rdp::StageLimits{2s, 5s, 2s});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->display(), "rdp.login") << chain_text(*o.error);
    ASSERT_NE(o.error->cause(), nullptr);
    EXPECT_EQ(o.error->cause()->display(), "no answer from the server within 2 s");
    EXPECT_TRUE(silent.handshake_done());
    EXPECT_GE(o.took, 2s);
    EXPECT_LT(o.took, 8s);
    // The pin was stored before the stall, and its notice sent.
    auto rest = test::drain_events(o.events, 5s);
    EXPECT_EQ(test::notice_codes(rest), std::vector<std::string>{"rdp.certTrusted"});
}

TEST_F(RdpOpenTest, SessionEndsCleanlyOnCloseAndOnServerKill) {
    auto victim = ShadowServer::start(ShadowSecurity::Tls);
    ASSERT_NE(victim, nullptr);
    const std::uint16_t shared_port = tls().port(); // its painter thread counts before
    const std::size_t threads_before = test::thread_names().size();
    auto a = test::open_desktop(test::params_for("127.0.0.1", shared_port, ShadowServer::password()), trust);
    auto b = test::open_desktop(test::params_for("127.0.0.1", victim->port(), ShadowServer::password()), trust);
    ASSERT_TRUE(a.session && b.session);
    {
        SCOPED_TRACE("closed by the client");
        expect_size_then_frame(a);
    }
    {
        SCOPED_TRACE("killed server");
        expect_size_then_frame(b);
        if (HasFailure()) std::cerr << victim->output();
    }
    // FreeRDP's socket writes raise SIGPIPE once the server is gone; the
    // desktops' threads must hold it back, or the kill below could end
    // this whole process instead of the session.
    EXPECT_EQ(threads_blocking_sigpipe() >= 2, true);

    a.session->close();
    auto a_rest = test::drain_events(a.events);
    ASSERT_FALSE(a_rest.empty());
    ASSERT_TRUE(std::holds_alternative<events::Closed>(a_rest.back()));
    EXPECT_TRUE(std::get<events::Closed>(a_rest.back()).parts.empty());

    victim->kill_server();
    auto b_rest = test::drain_events(b.events);
    ASSERT_FALSE(b_rest.empty());
    auto* closed = std::get_if<events::Closed>(&b_rest.back());
    ASSERT_NE(closed, nullptr);
    ASSERT_GE(closed->parts.size(), 2u);
    EXPECT_EQ(closed->parts[0].code, "rdp.connectionLost");
    EXPECT_EQ(closed->parts[1].kind, Part::Kind::Text);

    a.session.reset();
    b.session.reset();
    EXPECT_TRUE(wait_for([] { return rdp::running_desktops() == 0; }));
    EXPECT_TRUE(wait_for([&] { return test::thread_names().size() <= threads_before; }))
        << test::thread_names().size() << " threads, " << threads_before << " before";
}

TEST_F(RdpOpenTest, ReleasingEveryHandleEndsTheSession) {
    auto o = test::open_desktop(test::params_for("127.0.0.1", tls().port(), ShadowServer::password()), trust);
    expect_size_then_frame(o);
    o.session.reset();
    auto rest = test::drain_events(o.events);
    ASSERT_FALSE(rest.empty());
    ASSERT_TRUE(std::holds_alternative<events::Closed>(rest.back()));
    EXPECT_TRUE(std::get<events::Closed>(rest.back()).parts.empty());
}

} // namespace

namespace {

TEST_F(RdpOpenTest, LibraryLogAndConfigurationStayOutOfTheUsersWay) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::filesystem::path user_folder = std::filesystem::path(home) / ".config" / "freerdp";
    const bool existed = std::filesystem::exists(user_folder);
    const std::uint16_t port = nla().port(); // started before the capture
    // A failing login makes FreeRDP log errors; none reach the terminal.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto o = test::open_desktop(test::params_for("127.0.0.1", port, "wrong"), trust);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->display(), "rdp.login");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    if (!existed) {
        EXPECT_FALSE(std::filesystem::exists(user_folder)) << "FreeRDP wrote into the user's folder";
    }
}

} // namespace
