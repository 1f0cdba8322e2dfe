// A remote desktop against a server that misbehaves (the RDP test server,
// driven to): a desktop over the size limit at the start and at a
// reactivation, an update that cannot be decoded, and a connection cut in
// the middle of a reactivation. Each ends the session (or fails the open)
// with the key of its cause and a text that says what happened.
#include "rdp/test_server.hpp"
#include "rdp_support.hpp"

using namespace qarn;
using namespace std::chrono_literals;

namespace {

struct RdpHostileTest : ::testing::Test {
    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");
};

// The first DesktopSize, past the pin notice.
std::optional<events::DesktopSize> first_size(runtime::Receiver<events::SessionEvent>& rx) {
    while (auto e = test::next_event(rx)) {
        if (auto* size = std::get_if<events::DesktopSize>(&*e)) return *size;
        if (!std::holds_alternative<events::Notice>(*e)) return std::nullopt;
    }
    return std::nullopt;
}

std::string texts_of(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) out += (p.kind == Part::Kind::Coded ? p.code : p.text) + " | ";
    return out;
}

TEST_F(RdpHostileTest, ADesktopOverTheLimitAtTheStartFailsTheOpen) {
    struct Row {
        unsigned width, height;
        const char* size;
    } rows[] = {{9000, 768, "9000×768"}, {1024, 8193, "1024×8193"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        std::string why;
        auto server = test::RdpTestServer::start(&why, std::pair{r.width, r.height});
        ASSERT_NE(server, nullptr) << why;
        auto o = test::open_desktop(test::params_for("127.0.0.1", server->port(), "any"), trust);
        ASSERT_TRUE(o.error);
        auto parts = describe(*o.error);
        ASSERT_EQ(parts.size(), 2u) << texts_of(parts);
        EXPECT_EQ(parts[0].code, "rdp.protocol");
        EXPECT_NE(parts[1].text.find(r.size), std::string::npos) << parts[1].text;
    }
    // At the limit it opens.
    std::string why;
    auto server = test::RdpTestServer::start(&why, std::pair{8192u, 64u});
    ASSERT_NE(server, nullptr) << why;
    auto o = test::open_desktop(test::params_for("127.0.0.1", server->port(), "any"), trust);
    ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
    o.session->start();
    auto size = first_size(o.events);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 8192);
}

TEST_F(RdpHostileTest, WhatTheServerDoesWrongEndsTheSessionWithItsCause) {
    struct Row {
        const char* command;
        const char* key;
        const char* text; // found in the cause
    } rows[] = {
        {"resize 8200 600", "rdp.protocol", "8200×600"},
        {"badframe", "rdp.protocol", "nocodec"},
        {"cutoff", "rdp.reactivation", "TRANSPORT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        std::string why;
        auto server = test::RdpTestServer::start(&why);
        ASSERT_NE(server, nullptr) << why;
        auto o = test::open_desktop(test::params_for("127.0.0.1", server->port(), "any"), trust);
        ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
        o.session->start();
        ASSERT_TRUE(first_size(o.events));
        ASSERT_TRUE(server->wait_line("activated"));
        server->send(r.command);
        std::optional<events::Closed> closed;
        for (const auto& e : test::drain_events(o.events))
            if (auto* c = std::get_if<events::Closed>(&e)) closed = *c;
        ASSERT_TRUE(closed) << "the session did not end";
        ASSERT_EQ(closed->parts.size(), 2u) << texts_of(closed->parts);
        EXPECT_EQ(closed->parts[0].code, r.key) << texts_of(closed->parts);
        EXPECT_NE(closed->parts[1].text.find(r.text), std::string::npos) << texts_of(closed->parts);
    }
    EXPECT_TRUE(test::wait_for([] { return rdp::running_desktops() == 0; }));
}

} // namespace
