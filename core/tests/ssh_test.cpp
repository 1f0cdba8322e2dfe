// SSH sessions against real OpenSSH servers from the sshd fixture: chains of
// jump hosts, logins, host key trust, the terminal and its end.
#include "ssh_support.hpp"

#include <libssh/libssh.h>

#include <filesystem>
#include <future>
#include <unistd.h>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// Three servers are started once and shared by the whole suite, while the trust store and the
// recorded events belong to one test. Tests that kill a server or change its host key start their
// own, so the shared ones stay as the other tests expect them.
class SshTest : public ::testing::Test {
  protected:
    // The static pointers take ownership from the unique_ptr that start returns, so
    // TearDownTestSuite has to delete them. A server that fails to start leaves the later pointers
    // null, which delete accepts.
    static void SetUpTestSuite() {
        std::string why;
        s_target = Sshd::start({}, &why).release();
        ASSERT_NE(s_target, nullptr) << why;
        s_jump = Sshd::start({}, &why).release();
        ASSERT_NE(s_jump, nullptr) << why;
        s_no_forward = Sshd::start({.allow_tcp_forwarding = false}, &why).release();
        ASSERT_NE(s_no_forward, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_target;
        delete s_jump;
        delete s_no_forward;
    }

    // Connects through the hops in p and starts the session only when that succeeded; a failure
    // comes back for the test to inspect. It hands over the current known->store and
    // events.sender, so a test that replaces either must do so before calling this.
    Result<ssh::SshSession> open(ssh::SshParams p) {
        auto r = ssh::connect_wait(std::move(p), known->store, events.sender);
        if (r) r->start();
        return r;
    }
    static ssh::SshParams direct() {
        ssh::SshParams p;
        p.target = password_hop(*s_target);
        return p;
    }
    // The form user@host:port, in which notices and errors name a hop; target below leaves the
    // user out, as the trust notices do.
    static std::string label(const Sshd& d) {
        return std::string(Sshd::user()) + "@127.0.0.1:" + std::to_string(d.port());
    }
    static std::string target(const Sshd& d) { return "127.0.0.1:" + std::to_string(d.port()); }

    static Sshd* s_target;
    static Sshd* s_jump;
    static Sshd* s_no_forward;
    std::unique_ptr<TestKnownHosts> known = std::make_unique<TestKnownHosts>();
    Events events;
};
Sshd* SshTest::s_target = nullptr;
Sshd* SshTest::s_jump = nullptr;
Sshd* SshTest::s_no_forward = nullptr;

// Each round starts with an empty trust store and fresh events, so the notices compared at the end
// come from that round alone. With two jumps they are one hostTrusted for the jump host,
// jumpConnected twice, then hostTrusted for the target.
TEST_F(SshTest, ChainsOfZeroOneAndTwoJumpHosts) {
    for (std::size_t jumps = 0; jumps <= 2; ++jumps) {
        SCOPED_TRACE(jumps);
        known = std::make_unique<TestKnownHosts>();
        events = Events();
        ssh::SshParams p = direct();
        for (std::size_t i = 0; i < jumps; ++i)
            p.jumps.push_back(password_hop(*s_jump));
        auto session = open(std::move(p));
        ASSERT_TRUE(session.ok()) << session.error().debug();
        // The terminal echoes the typed line, which holds chain-$((40+2)); chain-42 appears only
        // after the remote shell has worked out the sum. The echo commands in later tests use the
        // same trick.
        session->write("echo chain-$((40+2))\n");
        ASSERT_TRUE(events.wait_output("chain-42")) << events.output;
        session->close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty());

        // One trust notice per new host:port (the jump host twice is one entry),
        // one "ssh.jumpConnected" per jump host in chain order.
        std::vector<std::string> seen;
        for (const auto& n : events.notices())
            seen.push_back(n.code + " " + (n.code == "ssh.jumpConnected" ? n.params.at("hop") : n.params.at("target")));
        std::vector<std::string> expected;
        if (jumps > 0) expected.push_back("ssh.hostTrusted " + target(*s_jump));
        for (std::size_t i = 0; i < jumps; ++i)
            expected.push_back("ssh.jumpConnected " + label(*s_jump));
        expected.push_back("ssh.hostTrusted " + target(*s_target));
        EXPECT_EQ(seen, expected);
    }
}

// The part names read from the outside in: first the hop, if there are jump hosts, then what went
// wrong there. Without a jump host the hop part is absent, as with the plain wrong password.
TEST_F(SshTest, FailuresCarryTheHopThatFailed) {
    auto wrong = [](const Sshd& d) { return hop_to(d, SshCredential::password("not-the-password")); };
    struct Row {
        const char* name;
        ssh::SshParams params;
        std::vector<std::string> parts;
    };
    ssh::SshParams bad_target = direct();
    bad_target.target = wrong(*s_target);
    ssh::SshParams bad_jump = direct();
    bad_jump.jumps.push_back(password_hop(*s_jump));
    bad_jump.jumps.push_back(wrong(*s_jump));
    ssh::SshParams bad_target_behind_jump = direct();
    bad_target_behind_jump.target = wrong(*s_target);
    bad_target_behind_jump.jumps.push_back(password_hop(*s_jump));
    // This server accepts the login but does not forward, so what fails is reaching the target.
    // The error is therefore reported under hopTarget and not as a failed jump login.
    ssh::SshParams refused_forward = direct();
    refused_forward.jumps.push_back(password_hop(*s_no_forward));
    ssh::SshParams closed_port = direct();
    closed_port.target.port = 1;
    std::vector<Row> rows;
    rows.push_back({"wrong password", std::move(bad_target), {"ssh.authFailed"}});
    rows.push_back({"wrong jump password", std::move(bad_jump), {"ssh.hopJump", "ssh.authFailed"}});
    rows.push_back({"wrong target password behind a jump",
                    std::move(bad_target_behind_jump),
                    {"ssh.hopTarget", "ssh.authFailed"}});
    rows.push_back(
        {"jump refuses forwarding", std::move(refused_forward), {"ssh.hopTarget", "ssh.jumpForward", "text:"}});
    rows.push_back({"nothing listens", std::move(closed_port), {"net.connect", "text:"}});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        events = Events();
        auto r = open(std::move(row.params));
        ASSERT_FALSE(r.ok());
        auto names = part_names(describe(r.error()));
        // The wording of free text can differ between systems, so each such part is cut to its
        // prefix and only its position is compared.
        for (auto& n : names) {
            if (n.rfind("text:", 0) == 0) n = "text:";
        }
        EXPECT_EQ(names, row.parts);
        // No Closed for a session that never opened.
        EXPECT_TRUE(events.wait([] { return false; }, 50ms) == false);
        // The 50 ms wait has a condition that cannot come true; it just gives a late Closed time
        // to arrive before this check.
        EXPECT_EQ(events.closed(), nullptr);
    }
}

// Both jumps use one server: the first login works, the second has a wrong password. The server's
// key is already trusted by then, so the last notice is the first hop's jumpConnected and nothing
// from the failed hop follows it.
TEST_F(SshTest, HopLabelsInFailures) {
    ssh::SshParams p = direct();
    p.jumps.push_back(password_hop(*s_jump));
    p.jumps.push_back(hop_to(*s_jump, SshCredential::password("nope")));
    auto r = open(std::move(p));
    ASSERT_FALSE(r.ok());
    auto parts = describe(r.error());
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].params.at("hop"), label(*s_jump));
    EXPECT_EQ(parts[1].params.at("user"), Sshd::user());
    events.drain();
    auto notices = events.notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().code, "ssh.jumpConnected");
}

TEST_F(SshTest, ResizeReachesTheRemoteTerminal) {
    auto session = open(direct());
    ASSERT_TRUE(session.ok()) << session.error().debug();
    // resize takes columns and then rows, while stty size prints rows first, hence 91, 37 here and
    // "37 91" below.
    session->resize(91, 37);
    session->write("stty size\n");
    ASSERT_TRUE(events.wait_output("37 91")) << events.output;
    auto screen = session->screen_text();
    EXPECT_EQ(screen.rows, 37);
    // Work queued for the worker thread sees the target's live session.
    std::promise<bool> connected;
    // The callback runs on the worker thread and sets a promise on this stack; the get below
    // blocks until it has done so, which keeps the captured reference valid.
    session->on_worker([&](ssh_session_struct* s) { connected.set_value(s && ssh_is_connected(s)); });
    EXPECT_TRUE(connected.get_future().get());
    EXPECT_EQ(screen.cols, 91);
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(SshTest, ScreenTextAfterColoursAndCursorMoves) {
    auto session = open(direct());
    ASSERT_TRUE(session.ok()) << session.error().debug();
    // printf turns \143 into c, so the wait below matches "placed" only in the output, not in the
    // echoed command. That word starts at row 5, column 10, behind nine blanks. Then xy goes to
    // row 2, the cursor steps back one and z overwrites the y, which gives xz.
    session->write(
        "clear; printf '\\033[31mred\\033[0m \\033[1;32mbold\\033[0m\\033[5;10Hpla\\143ed\\033[2;1Hxy\\033[Dz\\n'\n");
    ASSERT_TRUE(events.wait([&] { return session->screen_text().text.find("placed") != std::string::npos; }));
    auto screen = session->screen_text();
    std::vector<std::string> lines;
    std::string line;
    for (char c : screen.text + "\n") {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    ASSERT_GE(lines.size(), 5u) << screen.text;
    EXPECT_EQ(lines[0], "red bold");
    EXPECT_EQ(lines[1], "xz");
    EXPECT_EQ(lines[4], "         placed");
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(SshTest, LargeWriteArrivesWholeBeforeTheClose) {
    ssh::SshParams p = direct();
    p.jumps.push_back(password_hop(*s_jump));
    auto session = open(std::move(p));
    ASSERT_TRUE(session.ok()) << session.error().debug();
    const std::string file = "/tmp/qarn-big-" + std::to_string(::getpid());
    // The data may only follow once the terminal left canonical mode: a
    // canonical line longer than the tty's line buffer would be cut.
    session->write("stty -icanon -echo; echo ready-$((1+1)); head -c 1000000 > " + file +
                   "; stty sane; echo wrote-$((1+1))\n");
    ASSERT_TRUE(events.wait_output("ready-2", 30s));
    // head stops after exactly 1000000 bytes, so wrote-2 shows up only once the whole write has
    // reached the remote side; with fewer bytes the wait would run out.
    session->write(std::string(1000000, 'a'));
    ASSERT_TRUE(events.wait_output("wrote-2", 30s));
    auto size = session->exec_wait("wc -c < " + file + "; rm -f " + file, 10s);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->output, "1000000\n");
    // A close right behind a large write waits for the write.
    session->write("cat > /dev/null\n" + std::string(500000, 'b'));
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

TEST_F(SshTest, ShellExitEndsCleanlyAndJumpsGoToo) {
    ssh::SshParams p = direct();
    p.jumps.push_back(password_hop(*s_jump));
    auto session = open(std::move(p));
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->write("exit\n");
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
    // Commands after the end are dropped without a word.
    session->write("ignored\n");
    session->resize(10, 10);
}

TEST_F(SshTest, ReleasingEveryHandleEndsTheSession) {
    {
        // The inner block destroys the handle before the wait for Closed. Waiting for the prompt
        // first makes sure that a running shell is what gets released.
        auto session = open(direct());
        ASSERT_TRUE(session.ok()) << session.error().debug();
        ASSERT_TRUE(events.wait_output("$"));
    }
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

TEST_F(SshTest, KilledServerEndsWithConnectionLost) {
    for (const bool kill_jump : {false, true}) {
        SCOPED_TRACE(kill_jump ? "jump host killed" : "target killed");
        events = Events();
        std::string why;
        auto own = Sshd::start({}, &why);
        ASSERT_NE(own, nullptr) << why;
        ssh::SshParams p = direct();
        if (kill_jump)
            p.jumps.push_back(password_hop(*own));
        else
            p.target = password_hop(*own);
        auto session = open(std::move(p));
        ASSERT_TRUE(session.ok()) << session.error().debug();
        session->write("echo up-$((1+1))\n");
        ASSERT_TRUE(events.wait_output("up-2"));
        own->kill_all();
        ASSERT_TRUE(events.wait_closed());
        // The same single part is expected whether the jump host or the target died: once the
        // session is up, the loss is not pinned to a hop.
        EXPECT_EQ(part_names(events.closed()->parts), std::vector<std::string>{"ssh.connectionLost"});
    }
}

TEST_F(SshTest, HostKeyTrustedOnFirstUseThenAChangedKeyIsRefused) {
    std::string why;
    auto own = Sshd::start({}, &why);
    ASSERT_NE(own, nullptr) << why;
    auto params = [&](std::size_t jumps) {
        ssh::SshParams p;
        p.target = password_hop(*own);
        for (std::size_t i = 0; i < jumps; ++i)
            p.jumps.push_back(password_hop(*s_jump));
        return p;
    };
    {
        auto session = open(params(0));
        ASSERT_TRUE(session.ok()) << session.error().debug();
        session->close();
        ASSERT_TRUE(events.wait_closed());
    }
    const std::string saved = known->entry(own->port());
    EXPECT_EQ(saved.rfind("ssh-ed25519 SHA256:", 0), 0u) << saved;
    EXPECT_NE(slurp(known->dir.path / "known_hosts.json").find(saved), std::string::npos);

    // The same key again: accepted silently.
    events = Events();
    {
        auto session = open(params(0));
        ASSERT_TRUE(session.ok());
        session->close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.notices().empty());
    }

    // The restart keeps the port, so the stored entry still applies to this server and its new key
    // counts as changed rather than unknown.
    ASSERT_TRUE(own->restart_with_new_host_key(&why)) << why;
    struct Row {
        std::size_t jumps;
        std::vector<std::string> parts;
    };
    for (const Row& row : {Row{0, {"net.connect", "ssh.hostKeyChanged"}},
                           Row{1, {"ssh.hopTarget", "net.connect", "ssh.hostKeyChanged"}}}) {
        SCOPED_TRACE(row.jumps);
        auto r = open(params(row.jumps));
        ASSERT_FALSE(r.ok());
        auto parts = describe(r.error());
        ASSERT_EQ(part_names(parts), row.parts);
        const Part& changed = parts.back();
        EXPECT_EQ(changed.params.at("target"), target(*own));
        EXPECT_EQ(changed.params.at("expected"), saved);
        EXPECT_NE(changed.params.at("got"), saved);
    }
    // A refused key must not replace the saved one, or the next attempt would accept it.
    EXPECT_EQ(known->entry(own->port()), saved);
}

// The trust store is new in each row, so the target's key is unknown and has to be recorded. If
// that cannot be done, the connection is refused rather than opened on an unrecorded key. For the
// failed save the parts run from net.connect through file.write to the system error.
TEST_F(SshTest, TrustStoreFailuresRefuseTheConnection) {
    struct Row {
        const char* name;
        bool poisoned, fail_writes;
        std::vector<std::string> parts;
    };
    for (const Row& row :
         {Row{"poisoned lock", true, false, {"net.connect", "text:known hosts lock poisoned"}},
          Row{"save fails", false, true, {"net.connect", "file.write", "text:Is a directory (os error 21)"}}}) {
        SCOPED_TRACE(row.name);
        known = std::make_unique<TestKnownHosts>();
        if (row.poisoned) known->poison();
        if (row.fail_writes) known->block_writes();
        auto r = open(direct());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(part_names(describe(r.error())), row.parts);
    }
}

} // namespace
} // namespace qarn::test
