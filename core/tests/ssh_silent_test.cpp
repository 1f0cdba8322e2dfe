// A server that accepts the connection and never sends a byte: the open
// gives up after the silence rule (three intervals without anything
// received), as a connect failure of the hop that is silent.
#include "other_sshd/silent_listener.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// A listener whose accept queue is full and that never accepts: the kernel
// drops further SYNs, so a connect to it gets no answer at all. full() is
// false when the queue could not be seen to fill.
class FullListener {
  public:
    FullListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Connect until one stays unanswered: from then on the queue is full.
        for (int i = 0; i < 8 && !m_full; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(c);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            m_full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullListener() {
        for (int c : m_fillers)
            ::close(c);
        ::close(m_fd);
    }
    bool full() const { return m_full; }
    std::uint16_t port() const { return m_port; }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

// How many sockets of this host are in SYN_SENT toward `port`.
// The local ends of the connections to `port` that wait in SYN_SENT.
std::set<std::string> syn_sent_to(std::uint16_t port) {
    std::set<std::string> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, want) == 0) out.insert(local);
    }
    return out;
}

class SshSilentTest : public SuiteSshd<SshSilentTest> {};

TEST_F(SshSilentTest, SilentHopIsGivenUpAndNamed) {
    SilentListener silent;
    auto quiet_hop = [&] { return ssh::SshHop{"127.0.0.1", silent.port(), Sshd::user(), SshCredential::password("pw")}; };
    const ssh::SshHop quiet = quiet_hop();
    const std::string text = "text:the server did not answer (nothing received for 3 s)";
    enum class Where { Target, Jump, TargetBehindJump, Unanswered };
    FullListener full;
    ASSERT_TRUE(full.full());
    struct Row {
        const char* name;
        Where silent;
        std::vector<std::string> parts;
    };
    const std::string quiet_label = quiet.label();
    const std::vector<Row> rows{
        {"silent target", Where::Target, {"net.connect", text}},
        {"silent jump host", Where::Jump, {"ssh.hopJump", "net.connect", text}},
        {"silent target behind a jump host", Where::TargetBehindJump, {"ssh.hopTarget", "net.connect", text}},
        {"target whose TCP connect is never answered", Where::Unanswered, {"net.connect", text}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestKnownHosts known;
        Events events;
        ssh::SshParams p;
        if (row.silent == Where::Jump) p.jumps.push_back(quiet_hop());
        if (row.silent == Where::TargetBehindJump) p.jumps.push_back(password_hop(*s_server));
        p.target = row.silent == Where::Jump ? password_hop(*s_server) : quiet_hop();
        if (row.silent == Where::Unanswered) p.target.port = full.port();
        p.silence_interval = 1s; // three of them: given up after 3 s
        auto started = std::chrono::steady_clock::now();
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r.ok());
        auto parts = describe(r.error());
        EXPECT_EQ(part_names(parts), row.parts);
        // The silent hop is the one named.
        for (const auto& part : parts) {
            if (part.code == "ssh.hopJump" || part.code == "ssh.hopTarget") {
                EXPECT_EQ(part.params.at("hop"), quiet_label);
            }
            if (part.code == "net.connect" && row.silent != Where::Unanswered) {
                EXPECT_EQ(part.params.at("target"), quiet.target());
            }
        }
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 10s);
    }
}

// Giving up an open that waits on a silent server ends it at once: the
// answer comes within a second, the server sees its connection closed, and
// a banner that comes late finds nobody to log in.
TEST_F(SshSilentTest, GivingUpAnOpenEndsItAtOnce) {
    enum class Where { Target, TargetBehindJump, Unanswered };
    struct Row {
        const char* name;
        Where silent;
    };
    const Row rows[] = {
        {"waiting for the target's banner", Where::Target},
        {"waiting for a target behind a jump host", Where::TargetBehindJump},
        {"waiting for the TCP connect", Where::Unanswered},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SilentListener silent;
        FullListener full;
        ASSERT_TRUE(full.full());
        TestKnownHosts known;
        Events events;
        ssh::SshParams p;
        if (row.silent == Where::TargetBehindJump) p.jumps.push_back(password_hop(*s_server));
        const std::uint16_t port = row.silent == Where::Unanswered ? full.port() : silent.port();
        p.target = ssh::SshHop{"127.0.0.1", port, Sshd::user(), SshCredential::password("pw")};
        // Long enough that only the give-up can end the open within the test.
        p.silence_interval = 60s;
        // The listener's own filler waits unanswered too (and the kernel may
        // let it through meanwhile): the open's SYN is the one not there
        // before the open starts.
        const std::set<std::string> fillers = syn_sent_to(full.port());
        std::set<std::string> ours;
        std::promise<Result<ssh::SshSession>> answered;
        auto answer = answered.get_future();
        ssh::Opening opening = ssh::connect(std::move(p), known.store, events.sender,
                                            [&](Result<ssh::SshSession> r) { answered.set_value(std::move(r)); });
        int server_side = -1;
        if (row.silent == Where::Unanswered) {
            bool sent = false;
            for (int i = 0; i < 500 && !sent; ++i) {
                for (const auto& local : syn_sent_to(full.port()))
                    if (!fillers.count(local)) ours.insert(local);
                if (!(sent = !ours.empty())) std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(sent);
        } else {
            server_side = silent.first(15s);
            ASSERT_GE(server_side, 0);
        }
        auto cancelled = std::chrono::steady_clock::now();
        opening.cancel();
        ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
        auto r = answer.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(part_names(describe(r.error())),
                  std::vector<std::string>{"text:the connection was given up while it was opening"});
        if (server_side >= 0) {
            EXPECT_TRUE(closed_by_peer(server_side, 1s));
            // The banner comes late: nothing answers it.
            static const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
            ::send(server_side, banner, sizeof banner - 1, MSG_NOSIGNAL);
            char buf[64];
            EXPECT_LE(::recv(server_side, buf, sizeof buf, 0), 0);
        }
        if (row.silent == Where::Unanswered) {
            for (const auto& local : syn_sent_to(full.port()))
                EXPECT_EQ(ours.count(local), 0u) << "the open's SYN still waits";
        }
        opening.cancel(); // again: nothing happens
    }
}

} // namespace
} // namespace qarn::test
