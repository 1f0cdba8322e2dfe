// ssh_open, ssh_write and session_close through the dispatcher, against
// real OpenSSH servers from the sshd fixture; the page is a recording
// channel.
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"

#include <algorithm>

namespace qarn::testing {
namespace {

constexpr const char* kTargetId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJumpId = "22222222-2222-4222-8222-222222222222";
constexpr const char* kBareJumpId = "55555555-5555-4555-8555-555555555555";
constexpr const char* kRdpId = "33333333-3333-4333-8333-333333333333";

struct Frame {
    std::uint8_t tag;
    std::string payload;
};

std::vector<Frame> frames_of(const FakeChannel& ch) {
    std::vector<Frame> out;
    for (const auto& f : ch.frames())
        if (!f.empty()) out.push_back({f[0], std::string(f.begin() + 1, f.end())});
    return out;
}
std::string output_of(const FakeChannel& ch) {
    std::string out;
    for (const auto& f : frames_of(ch))
        if (f.tag == 0) out += f.payload;
    return out;
}
// The codes of the Notice frames, in order.
std::vector<std::string> notices_of(const FakeChannel& ch) {
    std::vector<std::string> out;
    for (const auto& f : frames_of(ch))
        if (f.tag == 3) out.push_back(nlohmann::json::parse(f.payload).value("code", "text"));
    return out;
}

class SshOpenTest : public CommandFixture {
protected:
    static void SetUpTestSuite() {
        std::string why;
        s_target = test::Sshd::start({}, &why).release();
        ASSERT_NE(s_target, nullptr) << why;
        s_jump = test::Sshd::start({}, &why).release();
        ASSERT_NE(s_jump, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_target;
        delete s_jump;
    }
    void SetUp() override {
        CommandFixture::SetUp();
        add_connection(to(*s_target, kTargetId, "target"));
    }

    static Connection to(const test::Sshd& d, const char* id, std::string name) {
        Connection c = make_connection(id, std::move(name));
        c.host = "127.0.0.1";
        c.port = d.port();
        c.username = test::Sshd::user();
        return c;
    }
    // ssh_open's argument text for a new recording channel.
    std::string open_args(const char* id, const char* secret_json, bool remember,
                          const std::shared_ptr<FakeChannel>& ch) {
        return std::string(R"({"connectionId":")") + id + R"(","secret":)" + secret_json +
               R"(,"remember":)" + (remember ? "true" : "false") + R"(,"cols":80,"rows":24,"onEvent":")" +
               services.add_channel(ch) + "\"}";
    }
    // Opens and answers the session id, or "" after a failed assertion.
    std::string open(const char* id, const char* secret_json, bool remember, const std::shared_ptr<FakeChannel>& ch) {
        auto r = call("ssh_open", open_args(id, secret_json, remember, ch));
        EXPECT_TRUE(r.ok) << r.json;
        return r.ok ? nlohmann::json::parse(r.json).get<std::string>() : "";
    }
    std::string password_json() const { return nlohmann::json(test::Sshd::password()).dump(); }
    bool registered(const std::string& id) {
        Uuid u = Uuid::parse(id).value();
        return state->sessions->lock()->contains(u) || state->metas->lock()->contains(u);
    }
    bool registry_empty() { return state->sessions->lock()->empty() && state->metas->lock()->empty(); }
    void write(const std::string& id, const std::string& data) {
        EXPECT_TRUE(call("ssh_write", nlohmann::json{{"sessionId", id}, {"data", data}}.dump()).ok);
    }
    void close(const std::string& id) {
        EXPECT_TRUE(call("session_close", nlohmann::json{{"sessionId", id}}.dump()).ok);
    }
    // After a close: Closed is the last frame and nothing is left registered.
    void expect_closed_last(const FakeChannel& ch) {
        ASSERT_TRUE(wait_until([&] { return registry_empty(); }));
        auto frames = frames_of(ch);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().tag, 4);
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.tag == 4; }), 1);
    }

    static test::Sshd* s_target;
    static test::Sshd* s_jump;
};
test::Sshd* SshOpenTest::s_target = nullptr;
test::Sshd* SshOpenTest::s_jump = nullptr;

TEST_F(SshOpenTest, TypedPasswordIsRememberedAndServesTheNextOpen) {
    put_vault(VaultState::Unlocked);
    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kTargetId, password_json().c_str(), true, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(saved(kTargetId), std::optional<std::string>(test::Sshd::password()));
    {
        auto metas = state->metas->lock();
        const app::SessionMeta& meta = metas->at(Uuid::parse(id).value());
        EXPECT_EQ(meta.name, "target");
        EXPECT_EQ(meta.host, "127.0.0.1");
        EXPECT_EQ(meta.scale, 1.0f);
        EXPECT_EQ(meta.protocol, Protocol::Ssh);
    }
    EXPECT_EQ(notices_of(*ch), std::vector<std::string>{"ssh.hostTrusted"});

    write(id, "echo wire-$((40+2)) \xc3\xa9\n");
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("wire-42 \xc3\xa9") != std::string::npos; }))
        << output_of(*ch);

    // The saved password now logs in; the host is known, so no notice.
    auto ch2 = std::make_shared<FakeChannel>();
    std::string id2 = open(kTargetId, "null", false, ch2);
    ASSERT_FALSE(id2.empty());
    EXPECT_NE(id, id2);
    EXPECT_TRUE(call("ssh_resize", nlohmann::json{{"sessionId", id2}, {"cols", 101}, {"rows", 33}}.dump()).ok);
    write(id2, "stty size; echo second-$((1+1))\n");
    ASSERT_TRUE(wait_until([&] { return output_of(*ch2).find("second-2") != std::string::npos; }));
    EXPECT_NE(output_of(*ch2).find("33 101"), std::string::npos) << output_of(*ch2);
    EXPECT_TRUE(notices_of(*ch2).empty());

    close(id);
    close(id2);
    expect_closed_last(*ch);
    expect_closed_last(*ch2);
}

struct FailureRow {
    const char* name;
    const char* id;
    const char* secret_json;
    const char* code;
};

TEST_F(SshOpenTest, FailuresRegisterNothingAndSendNoClosed) {
    Connection rdp = make_connection(kRdpId, "desk", Protocol::Rdp);
    add_connection(rdp);
    const FailureRow rows[] = {
        {"no typed or saved password", kTargetId, "null", "auth.passwordRequired"},
        {"empty typed password", kTargetId, R"("")", "auth.passwordRequired"},
        {"wrong password", kTargetId, R"("not-the-password")", "ssh.authFailed"},
        {"not an ssh connection", kRdpId, R"("x")", "conn.notFound"},
        {"unknown connection", "44444444-4444-4444-8444-444444444444", R"("x")", "conn.notFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ch = std::make_shared<FakeChannel>();
        auto r = call("ssh_open", open_args(row.id, row.secret_json, true, ch));
        EXPECT_EQ(code_of(r), row.code) << r.json;
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
        for (const auto& f : frames_of(*ch)) EXPECT_NE(f.tag, 4);
    }
    EXPECT_FALSE(saved(kTargetId).has_value());
}

TEST_F(SshOpenTest, StorageFailureAnswersTheIdAndANotice) {
    put_vault(VaultState::Locked);
    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kTargetId, password_json().c_str(), true, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(registered(id));
    ASSERT_TRUE(wait_until([&] {
        auto n = notices_of(*ch);
        return std::find(n.begin(), n.end(), "vault.locked") != n.end();
    }));
    close(id);
    expect_closed_last(*ch);
}

TEST_F(SshOpenTest, APageGoneEndsTheSession) {
    // Gone before the first frame (the connection's trust notice): whether
    // the forwarder ends before or after the registration, nothing stays.
    auto gone = std::make_shared<FakeChannel>();
    gone->fail_from(0);
    call("ssh_open", open_args(kTargetId, password_json().c_str(), false, gone));
    EXPECT_TRUE(wait_until([&] { return registry_empty(); }));

    // Gone while the terminal runs: the next frame fails and the session ends.
    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kTargetId, password_json().c_str(), false, ch);
    ASSERT_FALSE(id.empty());
    ch->fail_from(ch->attempts());
    write(id, "echo bye\n");
    EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
}

TEST_F(SshOpenTest, OneJumpHostWithItsSavedPassword) {
    put_vault(VaultState::Unlocked);
    add_connection(to(*s_jump, kJumpId, "jump"));
    set_secret(kJumpId, test::Sshd::password());
    Connection target = to(*s_target, kTargetId, "target");
    target.jump_host_id = Uuid::parse(kJumpId).value();
    add_connection(target);

    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kTargetId, password_json().c_str(), false, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(notices_of(*ch), (std::vector<std::string>{"ssh.hostTrusted", "ssh.jumpConnected", "ssh.hostTrusted"}));
    write(id, "echo via-$((6*7))\n");
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("via-42") != std::string::npos; }));
    close(id);
    expect_closed_last(*ch);

    // A jump host without a saved password: nothing connects.
    Connection bare = to(*s_jump, kBareJumpId, "bare jump");
    add_connection(bare);
    target.jump_host_id = bare.id;
    add_connection(target);
    auto ch2 = std::make_shared<FakeChannel>();
    auto r = call("ssh_open", open_args(kTargetId, password_json().c_str(), false, ch2));
    EXPECT_EQ(code_of(r), "ssh.jumpCredential") << r.json;
    EXPECT_TRUE(frames_of(*ch2).empty());
}

} // namespace
} // namespace qarn::testing
