// rdp_open and session_close through the dispatcher, against FreeRDP's
// shadow server from the rdp fixture; the page is a recording channel.
#include "rdp/session.hpp"
#include "rdp/shadow.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"
#include "support/frames.hpp"

#include <algorithm>

namespace qarn::testing {
namespace {

constexpr const char* kDeskId = "66666666-6666-4666-8666-666666666666";
constexpr const char* kRdpOpenSshId = "77777777-7777-4777-8777-777777777777";

// The tags in order, with runs of frames (7) shown once.
std::vector<int> tag_runs(const FakeChannel& ch) {
    std::vector<int> out;
    for (const auto& f : frames_of(ch))
        if (out.empty() || out.back() != f.tag || f.tag != 7) out.push_back(f.tag);
    return out;
}

class RdpOpenCommandTest : public CommandFixture {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_server = test::ShadowServer::start(test::ShadowSecurity::Nla, &why).release();
        ASSERT_NE(s_server, nullptr) << why;
    }
    static void TearDownTestSuite() { delete s_server; }
    void SetUp() override {
        CommandFixture::SetUp();
        Connection c = make_connection(kDeskId, "desk", Protocol::Rdp);
        c.host = "127.0.0.1";
        c.port = s_server->port();
        c.username = test::ShadowServer::user();
        c.rdp.domain = std::string(); // an empty domain is no domain
        add_connection(c);
        add_connection(make_connection(kRdpOpenSshId, "shell"));
    }

    std::string open_args(const char* id, const char* secret_json, bool remember,
                          const std::shared_ptr<FakeChannel>& ch) {
        return std::string(R"({"connectionId":")") + id + R"(","secret":)" + secret_json + R"(,"remember":)" +
               (remember ? "true" : "false") + R"(,"width":null,"height":null,"onEvent":")" +
               services.add_channel(ch) + R"(","acceptNewCertificate":null})";
    }
    std::string password_json() const { return nlohmann::json(test::ShadowServer::password()).dump(); }
    bool registry_empty() { return state->sessions->lock()->empty() && state->metas->lock()->empty(); }
    bool has_frame(const FakeChannel& ch) {
        auto f = frames_of(ch);
        return std::any_of(f.begin(), f.end(), [](const Frame& x) { return x.tag == 7; });
    }

    static test::ShadowServer* s_server;
};
test::ShadowServer* RdpOpenCommandTest::s_server = nullptr;

TEST_F(RdpOpenCommandTest, OpensRegistersRemembersAndCloses) {
    put_vault(VaultState::Unlocked);
    auto ch = std::make_shared<FakeChannel>();
    auto r = call("rdp_open", open_args(kDeskId, password_json().c_str(), true, ch));
    ASSERT_TRUE(r.ok) << r.json;
    std::string id = nlohmann::json::parse(r.json).get<std::string>();
    Uuid uuid = Uuid::parse(id).value();
    EXPECT_EQ(saved(kDeskId), std::optional<std::string>(test::ShadowServer::password()));
    {
        auto metas = state->metas->lock();
        const app::SessionMeta& meta = metas->at(uuid);
        EXPECT_EQ(meta.name, "desk");
        EXPECT_EQ(meta.host, "127.0.0.1");
        EXPECT_EQ(meta.scale, 1.0f);
        EXPECT_EQ(meta.protocol, Protocol::Rdp);
    }
    EXPECT_TRUE(state->sessions->lock()->at(uuid).desktop() != nullptr);
    ASSERT_TRUE(wait_until([&] { return has_frame(*ch); }));
    // The pin notice, the size, then frames.
    auto runs = tag_runs(*ch);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ((std::vector<int>(runs.begin(), runs.begin() + 3)), (std::vector<int>{3, 2, 7}));
    EXPECT_EQ(notices_of(*ch), std::vector<std::string>{"rdp.certTrusted"});

    // The saved password opens the next one; the pin is known by now.
    auto ch2 = std::make_shared<FakeChannel>();
    auto r2 = call("rdp_open", open_args(kDeskId, "null", true, ch2));
    ASSERT_TRUE(r2.ok) << r2.json;
    ASSERT_TRUE(wait_until([&] { return has_frame(*ch2); }));
    EXPECT_TRUE(notices_of(*ch2).empty());
    // An empty typed password is what the user typed: it is tried, the
    // saved one is not, and nothing is stored after the failed login.
    auto ch3 = std::make_shared<FakeChannel>();
    EXPECT_EQ(code_of(call("rdp_open", open_args(kDeskId, R"("")", true, ch3))), "rdp.login");
    EXPECT_EQ(saved(kDeskId), std::optional<std::string>(test::ShadowServer::password()));

    for (const auto& opened : {std::pair{ch, r.json}, std::pair{ch2, r2.json}}) {
        const auto& channel = opened.first; // no structured binding: the lambda below captures it
        const auto& reply = opened.second;
        std::string sid = nlohmann::json::parse(reply).get<std::string>();
        EXPECT_TRUE(call("session_close", nlohmann::json{{"sessionId", sid}}.dump()).ok);
        ASSERT_TRUE(wait_until([&] {
            auto f = frames_of(*channel);
            return !f.empty() && f.back().tag == 4;
        }));
        EXPECT_EQ(frames_of(*channel).back().payload, "[]");
    }
    EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
    EXPECT_TRUE(wait_until([] { return rdp::running_desktops() == 0; }));
}

TEST_F(RdpOpenCommandTest, FailuresRegisterNothingAndSendNoClosed) {
    put_vault(VaultState::Locked);
    struct Row {
        const char* name;
        const char* id;
        const char* secret_json;
        const char* code;
        std::vector<std::string> notices;
    } rows[] = {
        {"no typed password, vault locked", kDeskId, "null", "auth.passwordRequired", {}},
        {"not an rdp connection", kRdpOpenSshId, R"("x")", "conn.notFound", {}},
        {"unknown connection", "44444444-4444-4444-8444-444444444444", R"("x")", "conn.notFound", {}},
        // The pin is stored on the way, and stays.
        {"wrong password", kDeskId, R"("not-the-password")", "rdp.login", {"rdp.certTrusted"}},
        // Typed, so no saved password is needed: the server refuses it.
        {"empty typed password, vault locked", kDeskId, R"("")", "rdp.login", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ch = std::make_shared<FakeChannel>();
        auto r = call("rdp_open", open_args(row.id, row.secret_json, true, ch));
        EXPECT_EQ(code_of(r), row.code) << r.json;
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
        // The forwarder passes the notices on by itself, maybe after the reply.
        EXPECT_TRUE(wait_until([&] { return notices_of(*ch) == row.notices; })) << notices_of(*ch).size();
        for (const auto& f : frames_of(*ch)) EXPECT_NE(f.tag, 4);
    }
    auto pins = nlohmann::json::parse(app::lock(*state->rdp_trust)->to_pretty_json());
    EXPECT_EQ(pins.size(), 1u);
    EXPECT_TRUE(pins.contains("127.0.0.1:" + std::to_string(s_server->port())));
}

} // namespace
} // namespace qarn::testing
