// ssh_open, ssh_write and session_close through the dispatcher, against
// real OpenSSH servers from the sshd fixture; the page is a recording
// channel.
#include "other_sshd/silent_listener.hpp"
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"
#include "support/frames.hpp"

#include <unistd.h>

#include <algorithm>

namespace qarn::testing {
namespace {

constexpr const char* kOpenTargetId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJumpId = "22222222-2222-4222-8222-222222222222";
constexpr const char* kBareJumpId = "55555555-5555-4555-8555-555555555555";
constexpr const char* kRdpId = "33333333-3333-4333-8333-333333333333";
constexpr const char* kSilentId = "66666666-6666-4666-8666-666666666666";

// The Notice frames as "code param", the param being the hop or the target.
std::vector<std::string> notice_lines(const FakeChannel& ch) {
    std::vector<std::string> out;
    for (const auto& f : frames_of(ch)) {
        if (f.tag != 3) continue;
        auto part = nlohmann::json::parse(f.payload);
        const auto& params = part.at("params");
        out.push_back(part.value("code", "text") + " " + params.value("hop", params.value("target", std::string())));
    }
    return out;
}
// Established TCP connections to this local port, as the kernel lists them.
int connections_to(std::uint16_t port) {
    std::string out = test::command_output("ss -Htn state established '( dport = :" + std::to_string(port) + " )'");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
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
        add_connection(to(*s_target, kOpenTargetId, "target"));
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
        return std::string(R"({"connectionId":")") + id + R"(","secret":)" + secret_json + R"(,"remember":)" +
               (remember ? "true" : "false") + R"(,"cols":80,"rows":24,"onEvent":")" + services.add_channel(ch) + "\"}";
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
    std::string id = open(kOpenTargetId, password_json().c_str(), true, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(saved(kOpenTargetId), std::optional<std::string>(test::Sshd::password()));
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
    std::string id2 = open(kOpenTargetId, "null", false, ch2);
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
        {"empty typed password", kOpenTargetId, R"("")", "auth.passwordRequired"},
        {"wrong password", kOpenTargetId, R"("not-the-password")", "ssh.authFailed"},
        {"not an ssh connection", kRdpId, R"("x")", "conn.notFound"},
        {"unknown connection", "44444444-4444-4444-8444-444444444444", R"("x")", "conn.notFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ch = std::make_shared<FakeChannel>();
        auto r = call("ssh_open", open_args(row.id, row.secret_json, true, ch));
        EXPECT_EQ(code_of(r), row.code) << r.json;
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
        for (const auto& f : frames_of(*ch))
            EXPECT_NE(f.tag, 4);
    }
    EXPECT_FALSE(saved(kOpenTargetId).has_value());
}

TEST_F(SshOpenTest, StorageFailureAnswersTheIdAndANotice) {
    put_vault(VaultState::Locked);
    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kOpenTargetId, password_json().c_str(), true, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(registered(id));
    ASSERT_TRUE(wait_until([&] {
        auto n = notices_of(*ch);
        return std::find(n.begin(), n.end(), "vault.locked") != n.end();
    }));
    close(id);
    expect_closed_last(*ch);
}

TEST_F(SshOpenTest, APageReloadedDuringTheConnectLeavesNoSession) {
    // The host is known first, so nothing is sent while the session
    // connects: the forwarder can learn of the reload only after the
    // registration, from the session's first frames.
    auto first = std::make_shared<FakeChannel>();
    std::string known = open(kOpenTargetId, password_json().c_str(), false, first);
    ASSERT_FALSE(known.empty());
    close(known);
    expect_closed_last(*first);
    ASSERT_TRUE(wait_until([&] { return connections_to(s_target->port()) == 0; }));

    // The page reloads right after its invoke: every send on the channel it
    // passed fails from then on. Whatever the answer, the session is closed
    // (its connection goes) and forgotten.
    auto reloaded = std::make_shared<FakeChannel>();
    reloaded->fail_from(0);
    call("ssh_open", open_args(kOpenTargetId, password_json().c_str(), false, reloaded));
    EXPECT_TRUE(wait_until([&] { return registry_empty() && connections_to(s_target->port()) == 0; }));
    EXPECT_GT(reloaded->attempts(), 0);
    EXPECT_TRUE(reloaded->frames().empty());

    // Gone while the terminal runs: the next frame fails and the session ends.
    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kOpenTargetId, password_json().c_str(), false, ch);
    ASSERT_FALSE(id.empty());
    ch->fail_from(ch->attempts());
    write(id, "echo bye\n");
    EXPECT_TRUE(wait_until([&] { return registry_empty() && connections_to(s_target->port()) == 0; }));
}

// A server that accepts and never answers keeps the open waiting; the page
// gives it up by closing the tab (its event channel) or by session_close
// of the id the attempt is registered under. Either way the answer comes
// within a second, the server sees its connection closed, nothing stays
// registered, and a banner that comes late leads to no login.
TEST_F(SshOpenTest, ClosingAnOpenStillConnectingGivesItUp) {
    enum class How { TabClosed, SessionClose, ClosedFirst };
    const std::pair<const char*, How> rows[] = {
        {"the tab closes its channel", How::TabClosed},
        {"session_close of the attempt's id", How::SessionClose},
        {"the channel closed before the open got under way", How::ClosedFirst},
    };
    for (const auto& [name, how] : rows) {
        SCOPED_TRACE(name);
        test::SilentListener silent;
        Connection c = make_connection(kSilentId, "silent");
        c.host = "127.0.0.1";
        c.port = silent.port();
        add_connection(c);
        auto ch = std::make_shared<FakeChannel>();
        ReplyRecorder rec;
        if (how == How::ClosedFirst) {
            ch->page_closes();
            auto r = call("ssh_open", open_args(kSilentId, password_json().c_str(), false, ch));
            EXPECT_FALSE(r.ok) << r.json;
            EXPECT_EQ(silent.first(std::chrono::milliseconds(300)), -1); // never connected
            EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
            continue;
        }
        start_task("ssh_open", open_args(kSilentId, password_json().c_str(), false, ch), rec);
        int server_side = silent.first(std::chrono::seconds(15));
        ASSERT_GE(server_side, 0);
        // Registered under its id, as an attempt: not a terminal yet.
        std::optional<Uuid> id;
        ASSERT_TRUE(wait_until([&] {
            auto map = state->sessions->lock();
            if (map->size() == 1) id = map->begin()->first;
            return id.has_value();
        }));
        EXPECT_EQ(state->sessions->lock()->at(*id).terminal(), nullptr);
        EXPECT_FALSE(state->metas->lock()->contains(*id));
        // Input for the attempt goes nowhere.
        write(id->str(), "ls\n");

        auto closed_at = std::chrono::steady_clock::now();
        if (how == How::TabClosed)
            ch->page_closes();
        else
            close(id->str());
        ASSERT_TRUE(answered(std::chrono::seconds(1)));
        EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(1));
        auto reply = rec.only();
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok) << reply->json;
        EXPECT_TRUE(test::closed_by_peer(server_side, std::chrono::seconds(1)));
        static const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
        ::send(server_side, banner, sizeof banner - 1, MSG_NOSIGNAL);
        EXPECT_TRUE(wait_until([&] { return registry_empty(); }));
        EXPECT_EQ(connections_to(silent.port()), 0);
        for (const auto& f : frames_of(*ch))
            EXPECT_NE(f.tag, 4);
    }
}

TEST_F(SshOpenTest, FiveJumpHostsConnectInOrderAndASixthIsRefusedFirst) {
    put_vault(VaultState::Unlocked);
    std::vector<std::unique_ptr<test::Sshd>> more;
    std::vector<const test::Sshd*> servers{s_jump};
    for (int i = 0; i < 4; ++i) {
        std::string why;
        more.push_back(test::Sshd::start({}, &why));
        ASSERT_NE(more.back(), nullptr) << why;
        servers.push_back(more.back().get());
    }
    // Each jump host is reached through the one before it; the saved
    // passwords log them in.
    std::vector<Uuid> jump_ids;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        Connection jump = to(*servers[i], Uuid::v4().str().c_str(), "jump " + std::to_string(i + 1));
        if (i > 0) jump.jump_host_id = jump_ids.back();
        add_connection(jump);
        set_secret(jump.id.str().c_str(), test::Sshd::password());
        jump_ids.push_back(jump.id);
        const std::string target = "127.0.0.1:" + std::to_string(servers[i]->port());
        expected.push_back("ssh.hostTrusted " + target);
        expected.push_back("ssh.jumpConnected " + std::string(test::Sshd::user()) + "@" + target);
    }
    expected.push_back("ssh.hostTrusted 127.0.0.1:" + std::to_string(s_target->port()));
    Connection target = to(*s_target, kOpenTargetId, "target");
    target.jump_host_id = jump_ids.back();
    add_connection(target);

    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kOpenTargetId, password_json().c_str(), false, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(notice_lines(*ch), expected);
    write(id, "echo five-$((5*5))\n");
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("five-25") != std::string::npos; })) << output_of(*ch);
    close(id);
    expect_closed_last(*ch);
    for (const auto* server : servers)
        EXPECT_TRUE(wait_until([&] { return connections_to(server->port()) == 0; })) << server->port();

    // A sixth jump host in front of the first. The store never saves such a
    // chain, so the tree is put in place as a hand-edited file would hold it.
    // The sixth names a port where nothing listens: any attempt to connect
    // would answer "ssh.hopJump" instead.
    Connection sixth = make_connection("66666666-6666-4666-8666-666666666666", "jump 0");
    sixth.host = "127.0.0.1";
    sixth.port = test::free_loopback_port(); // nobody listens there
    set_secret(kOpenTargetId, test::Sshd::password());
    set_secret("66666666-6666-4666-8666-666666666666", test::Sshd::password());
    {
        auto store = app::lock(state->store);
        Tree tree = store->tree();
        tree.connection(jump_ids.front())->jump_host_id = sixth.id;
        tree.connections.push_back(sixth);
        *store = Store(store->path(), std::move(tree));
    }
    auto refused = std::make_shared<FakeChannel>();
    auto r = call("ssh_open", open_args(kOpenTargetId, "null", false, refused));
    ASSERT_EQ(code_of(r), "conn.jumpTooDeep") << r.json;
    EXPECT_EQ(nlohmann::json::parse(r.json)["parts"][0]["params"], (nlohmann::json{{"max", "5"}}));
    EXPECT_EQ(refused->attempts(), 0);
    EXPECT_TRUE(registry_empty());
    for (const auto* server : servers)
        EXPECT_EQ(connections_to(server->port()), 0);
    EXPECT_EQ(connections_to(s_target->port()), 0);
}

TEST_F(SshOpenTest, OneJumpHostWithItsSavedPassword) {
    put_vault(VaultState::Unlocked);
    add_connection(to(*s_jump, kJumpId, "jump"));
    set_secret(kJumpId, test::Sshd::password());
    Connection target = to(*s_target, kOpenTargetId, "target");
    target.jump_host_id = Uuid::parse(kJumpId).value();
    add_connection(target);

    auto ch = std::make_shared<FakeChannel>();
    std::string id = open(kOpenTargetId, password_json().c_str(), false, ch);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(notices_of(*ch), (std::vector<std::string>{"ssh.hostTrusted", "ssh.jumpConnected", "ssh.hostTrusted"}));
    write(id, "echo via-$((6*7))\n");
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("via-42") != std::string::npos; }));
    close(id);
    expect_closed_last(*ch);

    // A jump host whose credential cannot be made (its stored key is gone): nothing connects.
    Connection bare = to(*s_jump, kBareJumpId, "bare jump");
    bare.ssh_auth = SshAuth::vault_key(Uuid::v4());
    add_connection(bare);
    target.jump_host_id = bare.id;
    add_connection(target);
    auto ch2 = std::make_shared<FakeChannel>();
    auto r = call("ssh_open", open_args(kOpenTargetId, password_json().c_str(), false, ch2));
    EXPECT_EQ(code_of(r), "ssh.jumpCredential") << r.json;
    EXPECT_TRUE(frames_of(*ch2).empty());
}

} // namespace
} // namespace qarn::testing
