// The SSH session against servers other than OpenSSH (dropbear, tinysshd)
// and against OpenSSH limited to two session channels: a terminal on each,
// channels the server refuses (SFTP, commands, the monitor, direct-tcpip,
// a jump's channel) with the terminal still answering, a jump chain through
// dropbear, and the terminal's directory under dropbear.
#include "other_sshd/other_sshd.hpp"
#include "sftp/sftp.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"
#include "json/value.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// One server of a test: where it listens and how its account logs in.
struct Peer {
    std::string name;
    std::uint16_t port = 0;
    std::string key_path; // empty: the account's password
    ssh::SshHop hop() const {
        return ssh::SshHop{"127.0.0.1", port, Sshd::user(),
                           key_path.empty() ? SshCredential::password(Sshd::password())
                                            : SshCredential::key_file(key_path)};
    }
};

class SshServersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_dropbear = Dropbear::start({}, &why).release();
        ASSERT_NE(s_dropbear, nullptr) << why;
        s_tinysshd = Tinysshd::start(&why).release();
        ASSERT_NE(s_tinysshd, nullptr) << why;
        SshdOptions two;
        two.max_sessions = 2;
        s_sshd_two = Sshd::start(two, &why).release();
        ASSERT_NE(s_sshd_two, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_dropbear;
        delete s_tinysshd;
        delete s_sshd_two;
        s_dropbear = nullptr;
        s_tinysshd = nullptr;
        s_sshd_two = nullptr;
    }
    static Peer dropbear() {
        return {"dropbear", s_dropbear->port(), {}};
    }
    static Peer tinysshd() {
        return {"tinysshd", s_tinysshd->port(), s_tinysshd->key_path().string()};
    }
    static Peer sshd_two() {
        return {"sshd MaxSessions 2", s_sshd_two->port(), {}};
    }

    Result<ssh::SshSession> open(ssh::SshParams p) {
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        if (r) r->start();
        return r;
    }
    Result<ssh::SshSession> open(const Peer& peer) {
        ssh::SshParams p;
        p.target = peer.hop();
        return open(std::move(p));
    }
    // A command typed into the terminal comes back with its output.
    bool terminal_answers(ssh::SshSession& s, const std::string& tag) {
        s.write("echo " + tag + "-$((6*7))\n");
        return events.wait_output(tag + "-42");
    }
    bool wait_first_stats() {
        return events.wait([&] {
            for (const auto& e : events.all)
                if (std::holds_alternative<events::Stats>(e)) return true;
            return false;
        }, 20s);
    }
    // The error's parts, joined, for matching texts.
    static std::string joined(const AnyError& e) {
        std::string out;
        for (const auto& p : describe(e))
            out += (p.kind == Part::Kind::Coded ? p.code : p.text) + " | ";
        return out;
    }

    static inline Dropbear* s_dropbear = nullptr;
    static inline Tinysshd* s_tinysshd = nullptr;
    static inline Sshd* s_sshd_two = nullptr;
    TestKnownHosts known;
    Events events;
};

TEST_F(SshServersTest, TerminalRunsACommandOnEachServer) {
    for (const Peer& peer : {dropbear(), tinysshd(), sshd_two()}) {
        SCOPED_TRACE(peer.name);
        events = Events();
        auto s = open(peer);
        ASSERT_TRUE(s.ok()) << s.error().debug();
        EXPECT_TRUE(terminal_answers(*s, "first"));
        s->close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty()) << part_names(events.closed()->parts)[0];
    }
}

// The server refuses the SFTP channel (tinysshd: one session channel per
// connection; sshd: the terminal and the monitor hold both): the refusal is
// the answer, nothing is sent for the channel that never opened, and the
// terminal goes on. A second try is refused the same way.
TEST_F(SshServersTest, RefusedSftpLeavesTheTerminal) {
    for (const Peer& peer : {tinysshd(), sshd_two()}) {
        SCOPED_TRACE(peer.name);
        events = Events();
        auto s = open(peer);
        ASSERT_TRUE(s.ok()) << s.error().debug();
        if (peer.port == s_sshd_two->port()) {
            ASSERT_TRUE(wait_first_stats()); // the monitor holds the second channel
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto sftp = s->sftp_wait();
            ASSERT_FALSE(sftp.ok());
            EXPECT_NE(joined(sftp.error()).find("Channel opening failure"), std::string::npos)
                << joined(sftp.error());
            EXPECT_TRUE(terminal_answers(*s, "after-sftp-" + std::to_string(attempt)));
        }
        // A command is refused the same way, as its own failure.
        auto out = s->exec_wait("echo never", 10s);
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().has_code("ssh.execFailed")) << joined(out.error());
        EXPECT_NE(joined(out.error()).find("Channel opening failure"), std::string::npos) << joined(out.error());
        EXPECT_TRUE(terminal_answers(*s, "after-exec"));
        events.drain();
        EXPECT_EQ(events.closed(), nullptr);
        s->close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty()) << part_names(events.closed()->parts)[0];
    }
    EXPECT_EQ(s_sshd_two->log().find("nonexistent channel"), std::string::npos) << s_sshd_two->log();
}

// A jump chain through dropbear to OpenSSH and back, and a jump host that
// refuses the direct-tcpip channel: that failure is the answer, named by
// its hop, and nothing else breaks.
TEST_F(SshServersTest, JumpChainsThroughDropbear) {
    std::string why;
    auto sshd = Sshd::start({}, &why);
    ASSERT_NE(sshd, nullptr) << why;
    Dropbear::Options closed_options;
    closed_options.allow_tcp_forwarding = false;
    auto closed = Dropbear::start(closed_options, &why);
    ASSERT_NE(closed, nullptr) << why;
    {
        ssh::SshParams p;
        p.jumps.push_back(dropbear().hop());
        p.target = password_hop(*sshd);
        auto s = open(std::move(p));
        ASSERT_TRUE(s.ok()) << s.error().debug();
        EXPECT_TRUE(terminal_answers(*s, "via-dropbear"));
        s->close();
        ASSERT_TRUE(events.wait_closed());
    }
    {
        events = Events();
        ssh::SshParams p;
        p.jumps.push_back(password_hop(*sshd));
        p.target = dropbear().hop();
        auto s = open(std::move(p));
        ASSERT_TRUE(s.ok()) << s.error().debug();
        EXPECT_TRUE(terminal_answers(*s, "to-dropbear"));
        s->close();
        ASSERT_TRUE(events.wait_closed());
    }
    {
        events = Events();
        ssh::SshParams p;
        Peer refusing{"dropbear -j", closed->port(), {}};
        p.jumps.push_back(refusing.hop());
        p.target = password_hop(*sshd);
        auto s = open(std::move(p));
        ASSERT_FALSE(s.ok());
        auto names = part_names(describe(s.error()));
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], "ssh.hopTarget") << joined(s.error()); // the hop being reached
        EXPECT_EQ(names[1], "ssh.jumpForward") << joined(s.error());
    }
}

// A local tunnel through a server that refuses direct-tcpip: the client's
// connection is closed and the terminal goes on.
TEST_F(SshServersTest, RefusedDirectTcpipLeavesTheTerminal) {
    std::string why;
    Dropbear::Options closed_options;
    closed_options.allow_tcp_forwarding = false;
    auto closed = Dropbear::start(closed_options, &why);
    ASSERT_NE(closed, nullptr) << why;
    ssh::SshParams p;
    p.target = Peer{"dropbear -j", closed->port(), {}}.hop();
    const std::uint16_t listen = free_loopback_port();
    p.tunnels.push_back(Tunnel{TunnelKind::Local, listen, "127.0.0.1", closed->port()});
    auto s = open(std::move(p));
    ASSERT_TRUE(s.ok()) << s.error().debug();
    ASSERT_TRUE(terminal_answers(*s, "before-tunnel"));
    for (int round = 0; round < 3; ++round) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listen);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        pollfd pf{c, POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 10000), 1);
        char buf[16];
        EXPECT_LE(::recv(c, buf, sizeof buf, 0), 0); // closed, nothing forwarded
        ::close(c);
        EXPECT_TRUE(terminal_answers(*s, "after-tunnel-" + std::to_string(round)));
    }
    s->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

// The monitor finds the terminal's directory under dropbear as under
// OpenSSH; commands then run there, and say when they could not.
TEST_F(SshServersTest, CommandsRunInTheTerminalsDirectory) {
    auto s = open(dropbear());
    ASSERT_TRUE(s.ok()) << s.error().debug();
    s->write("cd /usr/share\n");
    ASSERT_TRUE(events.wait([&] { return s->cwd() == std::optional<std::string>("/usr/share"); }, 20s))
        << (s->cwd() ? *s->cwd() : "no directory");
    auto out = s->exec_wait("pwd", 10s);
    ASSERT_TRUE(out.ok()) << out.error().debug();
    EXPECT_EQ(out->output, "/usr/share\n");
    EXPECT_FALSE(out->in_login_directory);
    s->close();
    ASSERT_TRUE(events.wait_closed());

    // Without a terminal (PermitTTY no) the monitor finds no directory.
    std::string why;
    SshdOptions no_tty;
    no_tty.extra_config = "PermitTTY no\n";
    auto sshd = Sshd::start(no_tty, &why);
    ASSERT_NE(sshd, nullptr) << why;
    events = Events();
    ssh::SshParams p;
    p.target = password_hop(*sshd);
    auto t = open(std::move(p));
    ASSERT_TRUE(t.ok()) << t.error().debug();
    ASSERT_TRUE(wait_first_stats());
    EXPECT_EQ(t->cwd(), std::nullopt);
    auto here = t->exec_wait("pwd", 10s);
    ASSERT_TRUE(here.ok()) << here.error().debug();
    EXPECT_TRUE(here->in_login_directory);
    t->close();
    ASSERT_TRUE(events.wait_closed());
}

} // namespace
} // namespace qarn::test
