// The end of an SSH session as the servers see it: every hop gets the
// disconnect message with the reason "by application", the target first and
// then each jump host from the last back to the first, and a peer that
// stopped reading cannot hold the close.
#include "ssh_support.hpp"

#include <csignal>
#include <functional>
#include <regex>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// A server that logs at DEBUG2, where a jump host's log shows when the
// channel it forwards for the next hop ended.
std::unique_ptr<Sshd> debug_server() {
    std::string why;
    auto server = Sshd::start({.log_level = "DEBUG2"}, &why);
    EXPECT_NE(server, nullptr) << why;
    return server;
}

class SshTeardownTest : public ::testing::Test {
  protected:
    Result<ssh::SshSession> open(std::vector<const Sshd*> jumps, const Sshd& target) {
        ssh::SshParams p;
        p.target = password_hop(target);
        for (const auto* j : jumps)
            p.jumps.push_back(password_hop(*j));
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        if (r) r->start();
        return r;
    }

    TestKnownHosts known;
    Events events;
};

// The reason code of the disconnect message the server received, or -1
// when it got none (the log then says "Connection closed" or "reset").
int disconnect_reason(const Sshd& server) {
    server.wait_log("Received disconnect from ", 5s);
    std::smatch m;
    const std::string log = server.log();
    static const std::regex line(R"(Received disconnect from 127\.0\.0\.1 port \d+:(\d+): )");
    return std::regex_search(log, m, line) ? std::stoi(m[1]) : -1;
}

// In a jump host's log: the channel it forwarded to `next` had ended (the
// next hop's server closed its side) before the jump host's own
// disconnect message came.
bool next_hop_ended_first(const Sshd& jump, const Sshd& next) {
    const std::string log = jump.log();
    std::smatch m;
    const std::regex connected(R"(channel (\d+): connected to 127\.0\.0\.1 port )" + std::to_string(next.port()) +
                               "[\r\n]");
    if (!std::regex_search(log, m, connected)) return false;
    const auto ended = log.find("channel " + m[1].str() + ": read failed", static_cast<std::size_t>(m.position()));
    const auto bye = log.find("Received disconnect from ");
    return ended != std::string::npos && bye != std::string::npos && ended < bye;
}

TEST_F(SshTeardownTest, EveryHopIsToldTargetFirstThenJumpsFromTheLast) {
    struct Row {
        const char* name;
        std::function<void(ssh::SshSession&)> end;
    };
    const Row rows[] = {
        {"the tab is closed", [](ssh::SshSession& s) { s.close(); }},
        {"the shell exits", [](ssh::SshSession& s) { s.write("exit\n"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto a = debug_server(), b = debug_server(), t = debug_server();
        ASSERT_TRUE(a && b && t);
        events = Events();
        auto session = open({a.get(), b.get()}, *t);
        ASSERT_TRUE(session.ok()) << session.error().debug();
        session->write("echo up-$((1+1))\n");
        ASSERT_TRUE(events.wait_output("up-2"));
        row.end(*session);
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty());
        EXPECT_EQ(disconnect_reason(*t), 11) << t->log();
        EXPECT_EQ(disconnect_reason(*b), 11) << b->log();
        EXPECT_EQ(disconnect_reason(*a), 11) << a->log();
        EXPECT_TRUE(next_hop_ended_first(*b, *t)) << b->log();
        EXPECT_TRUE(next_hop_ended_first(*a, *b)) << a->log();
    }
}

TEST_F(SshTeardownTest, AStoppedJumpHostCannotHoldTheClose) {
    auto a = debug_server(), t = debug_server();
    ASSERT_TRUE(a && t);
    auto session = open({a.get()}, *t);
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->write("echo up-$((1+1))\n");
    ASSERT_TRUE(events.wait_output("up-2"));
    // There, but reading nothing: the kernel still takes what we send, and
    // no hop ever answers the disconnect by closing.
    a->signal_all(SIGSTOP);
    const auto closed_at = std::chrono::steady_clock::now();
    session->close();
    const bool closed = events.wait_closed(6s);
    const auto took = std::chrono::steady_clock::now() - closed_at;
    a->signal_all(SIGCONT);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(events.closed()->parts.empty());
    EXPECT_LT(took, 5s);
}

} // namespace
} // namespace qarn::test
