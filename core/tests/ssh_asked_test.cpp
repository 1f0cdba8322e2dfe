// A password asked for once the host is reached, against real OpenSSH
// servers: the connection step connects (the jump hosts with their own
// credentials), trusts the host key, queues SecretWanted and waits for
// Opening::give_secret while the connection's traffic goes on; a close,
// wrong and empty answers, the server's own time for the login and the
// step's bound end the wait.
#include "ssh_support.hpp"

#include <future>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

class SshAskedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SshdOptions pam, keys_only, short_grace, watchful;
        pam.pam_keyboard_interactive = true;
        keys_only.passwords = false;
        short_grace.login_grace_secs = 1;
        // Ends a client that leaves its probes unanswered (after 3-4 s here).
        watchful.extra_config = "ClientAliveInterval 1\nClientAliveCountMax 1\n";
        std::string why;
        for (auto [slot, options] : {std::pair{&s_target, SshdOptions{}},
                                     {&s_pam, pam},
                                     {&s_keys_only, keys_only},
                                     {&s_short_grace, short_grace},
                                     {&s_watchful, watchful}}) {
            *slot = Sshd::start(options, &why).release();
            ASSERT_NE(*slot, nullptr) << why;
        }
    }
    static void TearDownTestSuite() {
        for (Sshd* d : {s_target, s_pam, s_keys_only, s_short_grace, s_watchful})
            delete d;
    }

    static ssh::SshParams asked(const Sshd& d) {
        ssh::SshParams p;
        p.target = hop_to(d, SshCredential::asked_password());
        p.session_id = "the-session";
        return p;
    }
    static std::string label(const Sshd& d) {
        return std::string(Sshd::user()) + "@127.0.0.1:" + std::to_string(d.port());
    }

    // A connection step under way.
    struct Attempt {
        ssh::Opening opening;
        std::future<Result<ssh::SshSession>> done;
        Result<ssh::SshSession> outcome() {
            if (done.wait_for(15s) != std::future_status::ready) return AnyError::text("no outcome within 15 s");
            return done.get();
        }
    };
    Attempt start(ssh::SshParams p) {
        auto promise = std::make_shared<std::promise<Result<ssh::SshSession>>>();
        Attempt a;
        a.done = promise->get_future();
        ssh::connect(
            std::move(p), known->store, events.sender,
            [promise](Result<ssh::SshSession> r) { promise->set_value(std::move(r)); }, a.opening);
        return a;
    }
    const events::SecretWanted* wanted() const {
        for (const auto& e : events.all)
            if (auto* w = std::get_if<events::SecretWanted>(&e)) return w;
        return nullptr;
    }
    bool wait_wanted() {
        return events.wait([&] { return wanted() != nullptr; });
    }
    // The codes of the notices that came before SecretWanted, with their hop or target.
    std::vector<std::string> notices_before_the_ask() const {
        std::vector<std::string> out;
        for (const auto& e : events.all) {
            if (std::holds_alternative<events::SecretWanted>(e)) break;
            if (auto* n = std::get_if<events::Notice>(&e))
                out.push_back(n->part.code + " " +
                              n->part.params.at(n->part.params.contains("hop") ? "hop" : "target"));
        }
        return out;
    }
    static std::size_t count_of(const std::string& log, const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    static Sshd* s_target;
    static Sshd* s_pam;
    static Sshd* s_keys_only;
    static Sshd* s_short_grace;
    static Sshd* s_watchful;
    std::unique_ptr<TestKnownHosts> known = std::make_unique<TestKnownHosts>();
    Events events;
};
Sshd* SshAskedTest::s_target = nullptr;
Sshd* SshAskedTest::s_pam = nullptr;
Sshd* SshAskedTest::s_keys_only = nullptr;
Sshd* SshAskedTest::s_short_grace = nullptr;
Sshd* SshAskedTest::s_watchful = nullptr;

// The ask comes once every host of the chain is connected and its key
// trusted (and saved), before any password went to the server; the one
// answer logs in. Behind a jump host that ends clients which stop
// answering its probes, an answer that comes late still finds the chain up.
TEST_F(SshAskedTest, AsksOnceTheHostIsTrustedThenLogsInWithTheAnswer) {
    struct Row {
        const char* name;
        const Sshd* target;
        const Sshd* jump;
        std::chrono::milliseconds typing;
    } rows[] = {
        {"direct", s_target, nullptr, 0ms},
        {"keyboard-interactive by PAM only", s_pam, nullptr, 0ms},
        {"through a jump host, answered after 4.5 s", s_target, s_watchful, 4500ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        known = std::make_unique<TestKnownHosts>();
        events = Events();
        ssh::SshParams p = asked(*row.target);
        if (row.jump) p.jumps.push_back(password_hop(*row.jump));
        const std::size_t logins_before = count_of(row.target->log(), "Accepted ");
        auto attempt = start(std::move(p));
        ASSERT_TRUE(wait_wanted());
        EXPECT_EQ(wanted()->hop, label(*row.target));
        EXPECT_EQ(wanted()->session_id, "the-session");
        std::vector<std::string> expected;
        if (row.jump) {
            expected.push_back("ssh.hostTrusted 127.0.0.1:" + std::to_string(row.jump->port()));
            expected.push_back("ssh.jumpConnected " + label(*row.jump));
        }
        expected.push_back("ssh.hostTrusted 127.0.0.1:" + std::to_string(row.target->port()));
        EXPECT_EQ(notices_before_the_ask(), expected);
        EXPECT_FALSE(known->entry(row.target->port()).empty()) << "saved before the ask";
        EXPECT_EQ(count_of(row.target->log(), "Accepted "), logins_before);
        EXPECT_EQ(count_of(row.target->log(), "Failed "), 0u) << row.target->log();

        if (row.typing > 0ms) std::this_thread::sleep_for(row.typing); // the user types
        EXPECT_TRUE(attempt.opening.give_secret(Secret(Sshd::password())));
        EXPECT_FALSE(attempt.opening.give_secret(Secret(Sshd::password()))) << "one answer per ask";
        auto session = attempt.outcome();
        ASSERT_TRUE(session.ok()) << session.error().debug();
        session->start();
        session->write("echo asked-$((6*7))\n");
        ASSERT_TRUE(events.wait_output("asked-42")) << events.output;
        EXPECT_EQ(count_of(row.target->log(), "Accepted "), logins_before + 1);
        session->close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty());
    }
}

// Whatever ends the wait ends the step with its own error, sends nothing
// more to the server and queues no Closed: a close (the tab or Escape), a
// wrong password (one attempt, as a typed one), an empty answer, the
// server's own time for the login, and the step's bound.
TEST_F(SshAskedTest, WhatEndsTheWait) {
    enum class Act { Cancel, Wrong, Empty, Nothing };
    struct Row {
        const char* name;
        const Sshd* target;
        bool behind_jump;
        std::chrono::milliseconds bound;
        Act act;
        std::vector<std::string> parts;
        std::size_t failed_logins;
    } rows[] = {
        {"given up while waiting", s_target, false, 5min, Act::Cancel, {"text:"}, 0},
        {"a wrong password", s_target, false, 5min, Act::Wrong, {"ssh.authFailed"}, 1},
        {"a wrong password behind a jump host",
         s_target,
         true,
         5min,
         Act::Wrong,
         {"ssh.hopTarget", "ssh.authFailed"},
         1},
        {"an empty answer", s_target, false, 5min, Act::Empty, {"auth.passwordRequired"}, 0},
        {"the server's time for the login runs out",
         s_short_grace,
         false,
         5min,
         Act::Nothing,
         {"ssh.closedBeforeSecret", "text:"},
         0},
        {"the step's own bound", s_target, false, 1s, Act::Nothing, {"ssh.secretWaitOver"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events = Events();
        ssh::SshParams p = asked(*row.target);
        if (row.behind_jump) p.jumps.push_back(password_hop(*s_target));
        p.secret_wait = row.bound;
        const std::size_t failed_before = count_of(row.target->log(), "Failed password");
        auto attempt = start(std::move(p));
        ASSERT_TRUE(wait_wanted());
        if (row.act == Act::Cancel) {
            attempt.opening.cancel();
        } else if (row.act == Act::Wrong) {
            EXPECT_TRUE(attempt.opening.give_secret(Secret(std::string_view("not-it"))));
        } else if (row.act == Act::Empty) {
            EXPECT_TRUE(attempt.opening.give_secret(Secret()));
        }
        auto r = attempt.outcome();
        ASSERT_FALSE(r.ok());
        auto names = part_names(describe(r.error()));
        for (auto& n : names)
            if (n.rfind("text:", 0) == 0) n = "text:";
        EXPECT_EQ(names, row.parts) << r.error().debug();
        if (row.act == Act::Nothing && row.bound == 1s) {
            EXPECT_EQ(describe(r.error())[0].params.at("secs"), "1");
        }
        EXPECT_FALSE(attempt.opening.give_secret(Secret(Sshd::password()))) << "nothing waits any more";
        EXPECT_EQ(count_of(row.target->log(), "Failed password"), failed_before + row.failed_logins);
        EXPECT_FALSE(events.wait([&] { return events.closed() != nullptr; }, 50ms));
    }
}

// Every hop whose password is asked asks in turn, once it is reached and
// trusted: the jump host first, the target (keyboard-interactive here)
// after the jump host's answer logged it in; each answer names its hop.
TEST_F(SshAskedTest, EachAskedHopAsksInTurn) {
    ssh::SshParams p = asked(*s_pam);
    p.jumps.push_back(hop_to(*s_target, SshCredential::asked_password()));
    auto attempt = start(std::move(p));
    auto asks = [&] {
        std::vector<std::string> out;
        for (const auto& e : events.all)
            if (auto* w = std::get_if<events::SecretWanted>(&e)) out.push_back(w->hop);
        return out;
    };
    ASSERT_TRUE(events.wait([&] { return asks().size() == 1; }));
    EXPECT_EQ(asks(), std::vector<std::string>{label(*s_target)});
    EXPECT_EQ(notices_before_the_ask(),
              std::vector<std::string>{"ssh.hostTrusted 127.0.0.1:" + std::to_string(s_target->port())});
    EXPECT_EQ(attempt.opening.give_secret(Secret(Sshd::password())), std::optional<std::size_t>(0));
    ASSERT_TRUE(events.wait([&] { return asks().size() == 2; }));
    EXPECT_EQ(asks().back(), label(*s_pam));
    EXPECT_EQ(attempt.opening.give_secret(Secret(Sshd::password())), std::optional<std::size_t>(1));
    EXPECT_EQ(attempt.opening.give_secret(Secret(Sshd::password())), std::nullopt);
    auto session = attempt.outcome();
    ASSERT_TRUE(session.ok()) << session.error().debug();
    session->start();
    session->write("echo hops-$((6*7))\n");
    EXPECT_TRUE(events.wait_output("hops-42")) << events.output;
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

// A server that takes neither passwords nor prompts is refused before
// anything is asked; an answer nobody asked for is not taken.
TEST_F(SshAskedTest, NoAskWhereNoPasswordCanServe) {
    auto attempt = start(asked(*s_keys_only));
    EXPECT_FALSE(attempt.opening.give_secret(Secret(Sshd::password())));
    auto r = attempt.outcome();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(part_names(describe(r.error())), std::vector<std::string>{"ssh.authFailed"});
    events.drain();
    EXPECT_EQ(wanted(), nullptr);
}

} // namespace
} // namespace qarn::test
