#include "ssh_support.hpp"

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

class SshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        s_target = Sshd::start({}, &why).release();
        ASSERT_NE(s_target, nullptr) << why;
    }
    static void TearDownTestSuite() { delete s_target; }

    Result<ssh::SshSession> open(ssh::SshParams p) {
        auto r = ssh::connect_wait(std::move(p), known, events.sender);
        if (r) r->start();
        return r;
    }
    ssh::SshParams direct() {
        ssh::SshParams p;
        p.target = password_hop(*s_target);
        return p;
    }

    static Sshd* s_target;
    std::shared_ptr<MemoryKnownHosts> known = std::make_shared<MemoryKnownHosts>();
    Events events;
};
Sshd* SshTest::s_target = nullptr;

TEST_F(SshTest, PasswordLoginRunsAShellAndClosesCleanly) {
    auto session = open(direct());
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->write("echo hi-$((6*7))\n");
    ASSERT_TRUE(events.wait_output("hi-42")) << events.output;
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
    auto notices = events.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "ssh.hostTrusted");
    EXPECT_EQ(notices[0].params.at("target"), "127.0.0.1:" + std::to_string(s_target->port()));
}

} // namespace
} // namespace qarn::test
