// A server that accepts the connection and never sends a byte: the open
// gives up after the silence rule (three intervals without anything
// received), as a connect failure of the hop that is silent.
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// Accepts every connection on a loopback port and holds it open, silent.
class SilentListener {
  public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                m_accepted.push_back(c);
            }
        });
    }
    ~SilentListener() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        for (int c : m_accepted)
            ::close(c);
    }
    std::uint16_t port() const { return m_port; }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<int> m_accepted;
};

class SshSilentTest : public SuiteSshd<SshSilentTest> {};

TEST_F(SshSilentTest, SilentHopIsGivenUpAndNamed) {
    SilentListener silent;
    auto quiet_hop = [&] { return ssh::SshHop{"127.0.0.1", silent.port(), Sshd::user(), SshCredential::password("pw")}; };
    const ssh::SshHop quiet = quiet_hop();
    const std::string text = "text:the server did not answer (nothing received for 3 s)";
    enum class Where { Target, Jump, TargetBehindJump };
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
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestKnownHosts known;
        Events events;
        ssh::SshParams p;
        if (row.silent == Where::Jump) p.jumps.push_back(quiet_hop());
        if (row.silent == Where::TargetBehindJump) p.jumps.push_back(password_hop(*s_server));
        p.target = row.silent == Where::Jump ? password_hop(*s_server) : quiet_hop();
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
            if (part.code == "net.connect") {
                EXPECT_EQ(part.params.at("target"), quiet.target());
            }
        }
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 10s);
    }
}

} // namespace
} // namespace qarn::test
