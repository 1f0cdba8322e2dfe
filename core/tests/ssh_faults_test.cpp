// The SSH worker when the server misbehaves, against real OpenSSH servers:
// channels given up while the server still sends, a host monitor fed
// without line feeds, a write the server never takes, refused terminal
// requests, a service that throws. scripts/suites/asan.sh also runs these
// under AddressSanitizer.
#include "ssh/service.hpp"
#include "ssh_support.hpp"

#include <libssh/libssh.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// Polls a condition that no event announces (a process, a socket state).
template <class Pred> bool poll_until(Pred pred, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// TCP connections to or from a loopback port still established.
int established(std::uint16_t port) {
    const std::string p = std::to_string(port);
    std::string out = command_output("ss -Htn state established '( dport = :" + p + " or sport = :" + p + " )'");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

bool process_alive(const std::string& pid_text) {
    int pid = std::atoi(pid_text.c_str());
    return pid > 0 && ::kill(pid, 0) == 0;
}

// A server whose logins run a script (ForceCommand): the host monitor's
// "sh" runs `monitor_body`, exec commands and the interactive shell run as
// usual. $DIR is a folder shared with the test (the login user writes there).
struct ScriptedServer {
    TempDir dir;
    std::unique_ptr<Sshd> sshd;

    explicit ScriptedServer(const std::string& monitor_body, std::string* why) {
        ::chmod(dir.path.c_str(), 0777);
        const auto script = dir.path / "login.sh";
        spit(script, "#!/bin/sh\nDIR=" + dir.path.string() +
                         "\n"
                         "if [ \"$SSH_ORIGINAL_COMMAND\" = sh ]; then\n"
                         "  echo $$ > \"$DIR/monitor.pid\"\n" +
                         monitor_body + "\n  exit 0\nfi\n"
                         "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi\n"
                         "exec /bin/bash -l\n");
        ::chmod(script.c_str(), 0755);
        sshd = Sshd::start({.extra_config = "ForceCommand " + script.string() + "\n"}, why);
    }
    std::string file(const char* name) const { return slurp(dir.path / name); }
};

class SshFaultsTest : public ::testing::Test {
  protected:
    Result<ssh::SshSession> open(const Sshd& server, bool start = true) {
        ssh::SshParams p;
        p.target = password_hop(server);
        auto r = ssh::connect_wait(std::move(p), known->store, events.sender);
        if (r && start) r->start();
        return r;
    }
    // The shell still answers while whatever the test provoked goes on.
    void expect_shell_answers(ssh::SshSession& session, const std::string& tag) {
        session.write("echo " + tag + "-$((1+1))\n");
        EXPECT_TRUE(events.wait_output(tag + "-2", 20s)) << tag;
    }
    bool any_stats() const {
        return std::any_of(events.all.begin(), events.all.end(),
                           [](const auto& e) { return std::holds_alternative<events::Stats>(e); });
    }

    std::unique_ptr<TestKnownHosts> known = std::make_unique<TestKnownHosts>();
    Events events;
};

TEST_F(SshFaultsTest, MonitorGivingUpWhileTheHostStillPrintsLeavesTheSessionWhole) {
    // A first block with no processor line (a host without /proc), then a
    // flood: the monitor gives up its channel while data for it is on the way.
    std::string why;
    ScriptedServer server("  printf 'H other\\nMemTotal: 1000 kB\\n--\\n'\n  exec yes", &why);
    ASSERT_NE(server.sshd, nullptr) << why;
    auto session = open(*server.sshd);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    ASSERT_TRUE(poll_until([&] { return !server.file("monitor.pid").empty(); }));
    expect_shell_answers(*session, "alive");
    // The channel was closed: the remote flood dies of the broken pipe.
    const std::string pid = server.file("monitor.pid");
    EXPECT_TRUE(poll_until([&] { return !process_alive(pid); })) << pid;
    expect_shell_answers(*session, "still");
    EXPECT_FALSE(any_stats());
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

TEST_F(SshFaultsTest, MonitorEndsAtItsCapWhenTheHostSendsNoLineFeed) {
    std::string why;
    ScriptedServer server("  if head -c 16777216 /dev/zero | tr '\\000' a; then r=whole; else r=cut; fi\n"
                          "  echo $r > \"$DIR/sent\"",
                          &why);
    ASSERT_NE(server.sshd, nullptr) << why;
    auto session = open(*server.sshd);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    expect_shell_answers(*session, "meanwhile");
    // The monitor stops reading a few dozen KiB in and closes its channel, so
    // the remote writer is cut off long before its 16 MiB.
    ASSERT_TRUE(poll_until([&] { return !server.file("sent").empty(); }, 30s));
    EXPECT_EQ(server.file("sent"), "cut\n");
    expect_shell_answers(*session, "after");
    EXPECT_FALSE(any_stats());
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

TEST_F(SshFaultsTest, ExecTimingOutWhileTheCommandPrintsLeavesTheSessionWhole) {
    std::string why;
    auto server = Sshd::start({}, &why);
    ASSERT_NE(server, nullptr) << why;
    auto session = open(*server);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto flood = session->exec_wait("yes", 300ms);
        ASSERT_TRUE(flood.ok()) << flood.error().debug();
        EXPECT_TRUE(flood->timed_out);
        EXPECT_TRUE(flood->truncated);
        // What the flood still sends arrives while this one runs.
        auto next = session->exec_wait("echo next", 10s);
        ASSERT_TRUE(next.ok()) << next.error().debug();
        EXPECT_EQ(next->output, "next\n");
    }
    expect_shell_answers(*session, "shell");
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

TEST_F(SshFaultsTest, AWriteTheServerNeverTakesDoesNotHoldTheEnd) {
    std::string why;
    auto server = Sshd::start({}, &why);
    ASSERT_NE(server, nullptr) << why;
    enum class End { Close, ReleaseHandles };
    for (End end : {End::Close, End::ReleaseHandles}) {
        SCOPED_TRACE(end == End::Close ? "close" : "every handle released");
        events = Events();
        {
            auto session = open(*server);
            ASSERT_TRUE(session.ok()) << session.error().debug();
            // Raw mode: a canonical line discipline would drop what overflows it.
            session->write("stty raw -echo; echo sleeping-$((1+1)); exec sleep 1000\n");
            ASSERT_TRUE(events.wait_output("sleeping-2"));
            // Far more than the window: nothing reads it on the far side.
            session->write(std::string(8 * 1024 * 1024, 'x'));
            ASSERT_GT(established(server->port()), 0);
            if (end == End::Close) session->close();
        }
        ASSERT_TRUE(events.wait_closed(20s));
        EXPECT_TRUE(events.closed()->parts.empty());
        EXPECT_TRUE(poll_until([&] { return established(server->port()) == 0; }))
            << command_output("ss -tn state established");
    }
}

TEST_F(SshFaultsTest, ACloseBeforeStartEndsTheSessionOnceStarted) {
    std::string why;
    auto server = Sshd::start({}, &why);
    ASSERT_NE(server, nullptr) << why;
    auto session = open(*server, /*start=*/false);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->close();
    session->start();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

TEST_F(SshFaultsTest, ARefusedTerminalStillOpensTheSession) {
    std::string why;
    auto server = Sshd::start({.extra_config = "PermitTTY no\n"}, &why);
    ASSERT_NE(server, nullptr) << why;
    auto session = open(*server);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->write("echo no-tty-$((1+1)); tty\n");
    ASSERT_TRUE(events.wait_output("no-tty-2"));
    EXPECT_TRUE(events.wait_output("not a tty")) << events.output;
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(events.closed()->parts.empty());
}

// A service holding a channel of the target that throws from its step: the
// session ends with the text of the failure, the service is told to end
// (so it answers its waiters and frees its channel) while the connection is
// still there, and nothing touches a freed channel (the sanitized run).
struct ThrowingService : ssh::WorkerService {
    ssh_channel channel = nullptr;
    std::shared_ptr<std::atomic<bool>> ended;
    ThrowingService(ssh_session target, std::shared_ptr<std::atomic<bool>> e)
        : channel(ssh_channel_new(target)), ended(std::move(e)) {}
    ~ThrowingService() override {
        if (channel) ssh_channel_free(channel);
    }
    Step step() override { throw std::runtime_error("the service broke"); }
    void end() override {
        *ended = true;
        if (channel) ssh_channel_free(std::exchange(channel, nullptr));
    }
};

TEST_F(SshFaultsTest, AServiceThatThrowsEndsTheSessionAndIsEndedFirst) {
    std::string why;
    auto server = Sshd::start({}, &why);
    ASSERT_NE(server, nullptr) << why;
    auto session = open(*server);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto made = std::make_shared<std::atomic<bool>>(false);
    session->attach([ended, made](ssh_session target) -> std::shared_ptr<ssh::WorkerService> {
        *made = true;
        return std::make_shared<ThrowingService>(target, ended);
    });
    ASSERT_TRUE(events.wait_closed(20s));
    EXPECT_TRUE(made->load());
    ASSERT_NE(events.closed(), nullptr);
    std::string text;
    for (const auto& part : events.closed()->parts) text += part.text;
    EXPECT_NE(text.find("the service broke"), std::string::npos) << text;
    EXPECT_TRUE(ended->load());
}

} // namespace
} // namespace qarn::test
