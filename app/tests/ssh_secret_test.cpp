// ssh_open of a password connection with no typed or saved password,
// through the dispatcher against the sshd fixture: the session connects,
// asks on its channel (SecretWanted) once the host is trusted, and
// ssh_secret answers it; the vault keeps the answer after the login when
// asked to. The page is a recording channel.
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"
#include "support/frames.hpp"

#include <algorithm>

namespace qarn::testing {
namespace {

constexpr const char* kAskedTargetId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kAskedJumpId = "22222222-2222-4222-8222-222222222222";
constexpr std::uint8_t kSecretWantedTag = 8;

// How long a login may take on a loaded machine (a condition wait: passing
// tests never wait it out).
constexpr auto kAskedLoginWait = std::chrono::seconds(60);

class SshSecretTest : public CommandFixture {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_sshd = test::Sshd::start({}, &why).release();
        ASSERT_NE(s_sshd, nullptr) << why;
    }
    static void TearDownTestSuite() { delete s_sshd; }
    void SetUp() override {
        CommandFixture::SetUp();
        add_connection(to(kAskedTargetId, "target"));
    }

    static Connection to(const char* id, std::string name) {
        Connection c = make_connection(id, std::move(name));
        c.host = "127.0.0.1";
        c.port = s_sshd->port();
        c.username = test::Sshd::user();
        return c;
    }
    // Starts ssh_open with no secret; its answer comes with answered().
    void open(const std::shared_ptr<FakeChannel>& ch, ReplyRecorder& rec) {
        start_task("ssh_open",
                   std::string(R"({"connectionId":")") + kAskedTargetId +
                       R"(","secret":null,"remember":false,"cols":80,"rows":24,"onEvent":")" +
                       services.add_channel(ch) + "\"}",
                   rec);
    }
    // The payloads of the channel's SecretWanted frames, once there are `n`.
    // An ask through the jump host comes after two key exchanges and the
    // jump host's login: 0.2 s here, but it took over 10 s on two cores
    // shared with the other suites and a compiler.
    static std::vector<nlohmann::json> asks(const FakeChannel& ch, std::size_t n) {
        std::vector<nlohmann::json> out;
        EXPECT_TRUE(wait_until(
            [&] {
                out.clear();
                for (const auto& f : frames_of(ch))
                    if (f.tag == kSecretWantedTag) out.push_back(nlohmann::json::parse(f.payload));
                return out.size() >= n;
            },
            kAskedLoginWait));
        return out;
    }
    // The payload of the channel's first SecretWanted frame, once it came.
    static std::optional<nlohmann::json> asked(const FakeChannel& ch) {
        auto all = asks(ch, 1);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    void answer(const std::string& id, const std::string& secret, bool remember) {
        auto args = nlohmann::json{{"sessionId", id}, {"secret", secret}, {"remember", remember}};
        auto r = call("ssh_secret", args.dump());
        EXPECT_TRUE(r.ok && r.json == "null") << r.json;
    }
    std::optional<Replied> reply(ReplyRecorder& rec) {
        EXPECT_TRUE(answered(kAskedLoginWait));
        return rec.only();
    }
    bool registry_empty() { return state->sessions->lock()->empty() && state->metas->lock()->empty(); }
    std::string hop() const { return std::string(test::Sshd::user()) + "@127.0.0.1:" + std::to_string(s_sshd->port()); }

    static test::Sshd* s_sshd;
};
test::Sshd* SshSecretTest::s_sshd = nullptr;

// The ask names the attempt's registered id and the target; the answer
// logs in, the reply is that id, and the vault keeps the password. Behind
// a jump host (its own saved password) the ask comes after its notice.
TEST_F(SshSecretTest, TheAnswerLogsInAndIsRemembered) {
    put_vault(VaultState::Unlocked);
    for (bool jump : {false, true}) {
        SCOPED_TRACE(jump ? "through a jump host" : "direct");
        if (jump) {
            add_connection(to(kAskedJumpId, "jump"));
            set_secret(kAskedJumpId, test::Sshd::password());
            Connection target = to(kAskedTargetId, "target");
            target.jump_host_id = Uuid::parse(kAskedJumpId).value();
            add_connection(target);
            ASSERT_TRUE(call("vault_forget_secret", nlohmann::json{{"connectionId", kAskedTargetId}}.dump()).ok);
        }
        auto ch = std::make_shared<FakeChannel>();
        ReplyRecorder rec;
        open(ch, rec);
        auto wanted = asked(*ch);
        ASSERT_TRUE(wanted.has_value());
        const std::string id = wanted->at("sessionId");
        EXPECT_EQ(wanted->at("hop"), hop());
        {
            auto map = state->sessions->lock();
            ASSERT_TRUE(map->contains(Uuid::parse(id).value()));
            EXPECT_EQ(map->at(Uuid::parse(id).value()).kind(), app::Session::Kind::Opening);
        }
        const std::vector<std::string> before =
            jump ? std::vector<std::string>{"ssh.jumpConnected"} : std::vector<std::string>{"ssh.hostTrusted"};
        EXPECT_EQ(notices_of(*ch), before);

        answer(id, test::Sshd::password(), true);
        auto r = reply(rec);
        ASSERT_TRUE(r && r->ok) << (r ? r->json : "no reply");
        EXPECT_EQ(nlohmann::json::parse(r->json), id);
        EXPECT_EQ(saved(kAskedTargetId), std::optional<std::string>(test::Sshd::password()));
        answer(id, "late", false); // the live session asked for nothing: ignored
        EXPECT_TRUE(call("ssh_write", nlohmann::json{{"sessionId", id}, {"data", "echo in-$((6*7))\n"}}.dump()).ok);
        ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("in-42") != std::string::npos; })) << output_of(*ch);
        EXPECT_EQ(saved(kAskedTargetId), std::optional<std::string>(test::Sshd::password()));
        EXPECT_TRUE(call("session_close", nlohmann::json{{"sessionId", id}}.dump()).ok);
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
    }
}

// A jump host without a saved password asks for its own before the
// target asks for its: each answer is kept for the connection that asked
// (here the jump host's remembered, the target's not).
TEST_F(SshSecretTest, AJumpHostAsksForItsOwnPassword) {
    put_vault(VaultState::Unlocked);
    add_connection(to(kAskedJumpId, "jump"));
    Connection target = to(kAskedTargetId, "target");
    target.jump_host_id = Uuid::parse(kAskedJumpId).value();
    add_connection(target);
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec;
    open(ch, rec);
    auto first = asks(*ch, 1);
    ASSERT_EQ(first.size(), 1u);
    const std::string id = first[0].at("sessionId");
    EXPECT_EQ(first[0].at("hop"), hop());
    EXPECT_EQ(notices_of(*ch), std::vector<std::string>{"ssh.hostTrusted"});
    answer(id, test::Sshd::password(), true);
    auto both = asks(*ch, 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].at("sessionId"), id);
    EXPECT_EQ(notices_of(*ch), (std::vector<std::string>{"ssh.hostTrusted", "ssh.jumpConnected"}));
    answer(id, test::Sshd::password(), false);
    auto r = reply(rec);
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "no reply");
    EXPECT_EQ(saved(kAskedJumpId), std::optional<std::string>(test::Sshd::password()));
    EXPECT_FALSE(saved(kAskedTargetId).has_value());
    EXPECT_TRUE(call("session_close", nlohmann::json{{"sessionId", id}}.dump()).ok);
    EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
}

// A wrong answer fails the open as a wrong typed password does (nothing
// remembered, one attempt); a close of the attempt's id or of its channel
// gives it up. None registers anything or sends Closed.
TEST_F(SshSecretTest, WhatFailsTheAskedOpen) {
    put_vault(VaultState::Unlocked);
    enum class How { Wrong, SessionClose, TabClosed };
    const std::pair<const char*, How> rows[] = {
        {"a wrong password", How::Wrong},
        {"session_close of the attempt's id", How::SessionClose},
        {"the tab closes its channel", How::TabClosed},
    };
    for (const auto& [name, how] : rows) {
        SCOPED_TRACE(name);
        auto ch = std::make_shared<FakeChannel>();
        ReplyRecorder rec;
        open(ch, rec);
        auto wanted = asked(*ch);
        ASSERT_TRUE(wanted.has_value());
        const std::string id = wanted->at("sessionId");
        if (how == How::Wrong) {
            answer(id, "not-the-password", true);
        } else if (how == How::SessionClose) {
            EXPECT_TRUE(call("session_close", nlohmann::json{{"sessionId", id}}.dump()).ok);
        } else {
            ch->page_closes();
        }
        auto r = reply(rec);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->ok) << r->json;
        if (how == How::Wrong) {
            EXPECT_EQ(code_of(*r), "ssh.authFailed") << r->json;
        }
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
        EXPECT_FALSE(saved(kAskedTargetId).has_value());
        for (const auto& f : frames_of(*ch))
            EXPECT_NE(f.tag, 4);
    }
}

} // namespace
} // namespace qarn::testing
