// The SSH session against servers built on AsyncSSH (python3 is the
// parent of the shells, not sshd) and against OpenSSH set up the same
// ways: a terminal through each, a refused terminal, passwords asked by
// keyboard-interactive (AsyncSSH's own and PAM's) and requests that ask
// for more, key exchanges either side starts while the terminal types and
// a download runs, a connection lost under the session, and the shell's
// directory.
#include "asyncssh/asyncssh.hpp"
#include "runtime/log.hpp"
#include "sftp/sftp.hpp"
#include "ssh/auth.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <libssh/libssh.h>

#include <functional>
#include <future>
#include <random>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

class SshAsyncSshTest : public ::testing::Test {
  protected:
    static std::unique_ptr<AsyncSsh> asyncssh(AsyncSsh::Options options) {
        std::string why;
        auto s = AsyncSsh::start(options, &why);
        EXPECT_NE(s, nullptr) << why;
        return s;
    }
    static std::unique_ptr<Sshd> sshd(SshdOptions options) {
        std::string why;
        auto s = Sshd::start(options, &why);
        EXPECT_NE(s, nullptr) << why;
        return s;
    }
    static ssh::SshHop hop(std::uint16_t port, std::string password = Sshd::password()) {
        return ssh::SshHop{"127.0.0.1", port, Sshd::user(), SshCredential::password(std::move(password))};
    }
    Result<ssh::SshSession> open(ssh::SshHop target) {
        ssh::SshParams p;
        p.target = std::move(target);
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        if (r) r->start();
        return r;
    }
    // A command typed into the terminal comes back with its output; Enter
    // is LF for a shell without a terminal, as the tab sends it then.
    bool terminal_answers(ssh::SshSession& s, const std::string& tag, bool line_mode = false) {
        s.write("echo " + tag + "-$((6*7))" + (line_mode ? "\n" : "\r"));
        return events.wait_output(tag + "-42");
    }
    bool notice_seen(const std::string& code) const {
        for (const auto& n : events.notices())
            if (n.code == code) return true;
        return false;
    }
    void close(ssh::SshSession& s) {
        s.close();
        ASSERT_TRUE(events.wait_closed());
        EXPECT_TRUE(events.closed()->parts.empty()) << part_names(events.closed()->parts)[0];
    }
    static unsigned count_of(const std::string& text, const std::string& needle) {
        unsigned n = 0;
        for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    std::string how_it_ended() const {
        if (!events.closed()) return "";
        const auto names = part_names(events.closed()->parts);
        return "; the session ended: " + (names.empty() ? std::string("closed") : names[0]);
    }
    // Types through `typing` key exchanges (`exchanges` counts them), then
    // downloads 6 MiB across `downloading` others, byte for byte, and the
    // terminal still answers.
    void carries_across_key_exchanges(ssh::SshSession& s, const std::function<unsigned()>& exchanges, unsigned typing,
                                      unsigned downloading) {
        const unsigned first = exchanges();
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (int i = 0; exchanges() < first + typing && std::chrono::steady_clock::now() < until; ++i)
            ASSERT_TRUE(terminal_answers(s, "typed" + std::to_string(i))) << how_it_ended();
        EXPECT_GE(exchanges(), first + typing);

        TempDir remote, local;
        std::filesystem::permissions(remote.path, std::filesystem::perms::all);
        std::string payload(6 << 20, '\0');
        std::mt19937 gen(7);
        for (auto& c : payload)
            c = static_cast<char>(gen());
        spit(remote.path / "big.bin", payload);
        std::filesystem::permissions(remote.path / "big.bin", std::filesystem::perms::all);
        auto sftp = s.sftp_wait();
        ASSERT_TRUE(sftp.ok()) << sftp.error().debug();
        const unsigned before = exchanges();
        auto quiet = [](const std::string&, std::uint64_t, std::uint64_t) {
            return sftp::Reporter([](std::uint64_t, std::uint64_t) {});
        };
        auto d = sftp->download({(remote.path / "big.bin").string()}, local.path, quiet);
        ASSERT_TRUE(d.ok()) << d.error().debug() << how_it_ended();
        EXPECT_TRUE(slurp(local.path / "big.bin") == payload);
        EXPECT_GE(exchanges(), before + downloading);
        EXPECT_TRUE(terminal_answers(s, "after-download")) << how_it_ended();
    }

    TestKnownHosts known;
    Events events;
};

TEST_F(SshAsyncSshTest, TerminalRunsACommandThroughEachServer) {
    AsyncSsh::Options kbd, no_pty;
    kbd.kbd = AsyncSsh::Kbd::Password;
    no_pty.refuse_pty = true;
    SshdOptions pam, no_tty;
    pam.pam_keyboard_interactive = true;
    no_tty.extra_config = "PermitTTY no\n";
    auto plain_server = asyncssh({}), kbd_server = asyncssh(kbd), no_pty_server = asyncssh(no_pty);
    auto pam_server = sshd(pam), no_tty_server = sshd(no_tty);
    ASSERT_TRUE(plain_server && kbd_server && no_pty_server && pam_server && no_tty_server);
    struct Row {
        const char* name;
        std::uint16_t port;
        bool no_terminal;
    } rows[] = {
        {"AsyncSSH, password", plain_server->port(), false},
        {"AsyncSSH, keyboard-interactive only", kbd_server->port(), false},
        {"AsyncSSH refusing the terminal", no_pty_server->port(), true},
        {"sshd, keyboard-interactive by PAM only", pam_server->port(), false},
        {"sshd with PermitTTY no", no_tty_server->port(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events = Events();
        auto s = open(hop(row.port));
        ASSERT_TRUE(s.ok()) << s.error().debug();
        EXPECT_TRUE(terminal_answers(*s, "first", row.no_terminal));
        EXPECT_EQ(notice_seen("ssh.noTerminal"), row.no_terminal); // it came before the output
        EXPECT_TRUE(terminal_answers(*s, "second", row.no_terminal));
        close(*s);
    }
    // One answer each: the password method's, or the one prompt's.
    EXPECT_EQ(count_of(plain_server->log(), "qarn: a password arrived"), 1u);
    EXPECT_EQ(count_of(kbd_server->log(), "qarn: keyboard-interactive answers arrived (1)"), 1u);
    EXPECT_EQ(count_of(kbd_server->log(), "qarn: a password arrived"), 0u);
}

// Keyboard-interactive that asks for more than the password: the login
// ends with what was asked (the server's text, bounded), and nothing was
// answered beyond the one password. A wrong password is one attempt.
TEST_F(SshAsyncSshTest, KeyboardInteractiveThatAsksForMoreIsRefused) {
    struct Row {
        const char* name;
        AsyncSsh::Kbd kbd;
        std::string password;
        std::string code;
        std::string prompt; // the parameter of ssh.moreThanPassword
        unsigned answers;   // answers the server received
    } rows[] = {
        {"two prompts", AsyncSsh::Kbd::TwoPrompts, Sshd::password(), "ssh.moreThanPassword",
         "Password: / Verification code:", 0},
        {"an echoed prompt", AsyncSsh::Kbd::Echoed, Sshd::password(), "ssh.moreThanPassword", "Account number:", 0},
        {"a second round", AsyncSsh::Kbd::TwoRounds, Sshd::password(), "ssh.moreThanPassword", "One-time code:", 1},
        {"an echoed prompt of 5000 characters", AsyncSsh::Kbd::LongPrompt, Sshd::password(), "ssh.moreThanPassword",
         std::string(ssh::kMaxShownPrompt, 'P') + "\u2026", 0},
        {"a wrong password", AsyncSsh::Kbd::Password, "wrong", "ssh.authFailed", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AsyncSsh::Options options;
        options.kbd = row.kbd;
        auto server = asyncssh(options);
        ASSERT_NE(server, nullptr);
        events = Events();
        auto s = open(hop(server->port(), row.password));
        ASSERT_FALSE(s.ok());
        const UserError* e = s.error().user();
        ASSERT_NE(e, nullptr) << s.error().debug();
        ASSERT_EQ(std::string(e->code()), row.code) << server->log();
        if (!row.prompt.empty()) {
            EXPECT_EQ(e->params().at("prompt"), row.prompt);
        }
        EXPECT_EQ(count_of(server->log(), "qarn: keyboard-interactive answers arrived"), row.answers) << server->log();
        EXPECT_EQ(count_of(server->log(), "qarn: a password arrived"), 0u);
    }
}

// A host key that does not match the trusted one ends the connection
// before any login: neither method sends the password.
TEST_F(SshAsyncSshTest, NoPasswordBeforeTheHostKeyIsTrusted) {
    AsyncSsh::Options kbd;
    kbd.kbd = AsyncSsh::Kbd::Password;
    for (const auto& options : {AsyncSsh::Options{}, kbd}) {
        auto server = asyncssh(options);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(
            known.store->lock()
                ->trust("127.0.0.1", server->port(), "ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                .ok());
        auto s = open(hop(server->port()));
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().has_code("ssh.hostKeyChanged")) << s.error().debug();
        EXPECT_EQ(server->log().find("qarn: "), std::string::npos) << server->log();
    }
}

// Each server starts a key exchange every second and every 512 KiB or
// 1 MiB: the terminal types through them, a download of 6 MiB goes across
// them byte for byte, and the session ends only when closed. OpenSSH holds
// its other messages back during its exchange; AsyncSSH 2.10 goes on
// sending channel data after its KEXINIT, which libssh's packet filter
// refused until our patch (cmake/libssh/packet-filter-rekey.patch).
TEST_F(SshAsyncSshTest, KeyExchangesTheServerStarts) {
    SshdOptions rekeying;
    rekeying.extra_config = "RekeyLimit 512K 1\n";
    rekeying.log_level = "DEBUG1";
    auto openssh = sshd(rekeying);
    AsyncSsh::Options options;
    options.rekey_seconds = 1;
    options.rekey_bytes = 1 << 20;
    auto python = asyncssh(options);
    ASSERT_TRUE(openssh && python);
    struct Row {
        const char* name;
        std::uint16_t port;
        std::function<unsigned()> exchanges; // started by the server, in its log
        unsigned downloading;                // at least, across the download
    } rows[] = {
        {"OpenSSH", openssh->port(), [&] { return count_of(openssh->log(), "SSH2_MSG_KEXINIT sent"); }, 4},
        // AsyncSSH counts its bytes from the end of the last exchange.
        {"AsyncSSH", python->port(), [&] { return count_of(python->log(), "Requesting key exchange"); }, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events = Events();
        auto s = open(hop(row.port));
        ASSERT_TRUE(s.ok()) << s.error().debug();
        carries_across_key_exchanges(*s, row.exchanges, 3, row.downloading);
        close(*s);
    }
}

// The client starts them (libssh's re-key after a time and an amount of
// data, set on the live session): AsyncSSH answers our KEXINIT with its own
// and goes on sending channel data before its NEWKEYS, as when it starts.
TEST_F(SshAsyncSshTest, KeyExchangesTheClientStarts) {
    auto python = asyncssh({}); // its own re-keys after an hour or 1 GiB
    ASSERT_NE(python, nullptr);
    auto s = open(hop(python->port()));
    ASSERT_TRUE(s.ok()) << s.error().debug();
    std::promise<bool> set;
    s->on_worker([&](ssh_session_struct* raw) {
        std::uint32_t seconds = 1;
        std::uint64_t bytes = 1 << 20; // from the first re-key on
        set.set_value(raw && ssh_options_set(raw, SSH_OPTIONS_REKEY_TIME, &seconds) == SSH_OK &&
                      ssh_options_set(raw, SSH_OPTIONS_REKEY_DATA, &bytes) == SSH_OK);
    });
    ASSERT_TRUE(set.get_future().get());
    // Every KEXINIT the server receives after the first is one of ours.
    carries_across_key_exchanges(
        *s, [&] { return count_of(python->log(), "Received key exchange request"); }, 3, 2);
    close(*s);
}

// A server that dies under the session: the session ends as lost, and the
// log says which connection was lost and libssh's reason.
TEST_F(SshAsyncSshTest, TheLogSaysWhyTheConnectionEnded) {
    const bool logging = log::install(log::Filter::parse("qarn_core::ssh=info"), log::Color::Never) ||
                         log::enabled(log::Level::Warn, "qarn_core::ssh");
    auto python = asyncssh({});
    ASSERT_NE(python, nullptr);
    ::testing::internal::CaptureStdout();
    auto s = open(hop(python->port()));
    ASSERT_TRUE(s.ok()) << s.error().debug();
    EXPECT_TRUE(terminal_answers(*s, "before"));
    python->kill_all();
    const bool ended = events.wait_closed();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    const auto names = part_names(events.closed()->parts);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "ssh.connectionLost");
    if (!logging) return; // another test installed a log that leaves this module out
    const std::string lost = "sessão SSH com " + hop(python->port()).label() + " terminada: conexão com " +
                             hop(python->port()).label() + " perdida: ";
    const auto at = out.find(lost);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.compare(at + lost.size(), 5, "sem m"), 0) << out; // a reason, not "sem motivo conhecido"
}

// The monitor finds the terminal's shell whatever runs it: AsyncSSH's
// python3 is the parent of bash; tcsh and csh keep their terminal on
// descriptors 15-19, not 0.
TEST_F(SshAsyncSshTest, TheShellsDirectoryWhateverRunsTheShell) {
    struct Row {
        std::string name;
        std::string login_shell; // empty: the AsyncSSH server
    };
    const std::vector<Row> rows = {{"AsyncSSH", ""}, {"tcsh", "/bin/tcsh"}, {"csh", "/bin/bsd-csh"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<AsyncSsh> a;
        std::unique_ptr<Sshd> d;
        ssh::SshHop target;
        if (row.login_shell.empty()) {
            a = asyncssh({});
            ASSERT_NE(a, nullptr);
            target = hop(a->port());
        } else {
            SshdOptions o;
            o.login_shell = row.login_shell;
            d = sshd(o);
            ASSERT_NE(d, nullptr);
            target = password_hop(*d);
        }
        Events row_events;
        ssh::SshParams p;
        p.target = std::move(target);
        auto s = ssh::connect_wait(std::move(p), known.store, row_events.sender);
        ASSERT_TRUE(s.ok()) << s.error().debug();
        s->start();
        ASSERT_TRUE(row_events.wait([&] { return s->cwd().has_value(); }, 20s)) << "no directory at the start";
        EXPECT_NE(*s->cwd(), "/usr/share");
        s->write("cd /usr/share\r");
        ASSERT_TRUE(row_events.wait([&] { return s->cwd() == std::optional<std::string>("/usr/share"); }, 20s))
            << (s->cwd() ? *s->cwd() : "no directory");
        // A command runs in that directory; its "cd … ||" prefix is POSIX,
        // which csh reads otherwise, so only the POSIX shell's row runs one.
        if (row.login_shell.empty()) {
            auto out = s->exec_wait("pwd", 10s);
            ASSERT_TRUE(out.ok()) << out.error().debug();
            EXPECT_EQ(out->output, "/usr/share\n");
            EXPECT_FALSE(out->in_login_directory);
        }
        s->close();
        ASSERT_TRUE(row_events.wait_closed());
    }
}

} // namespace
} // namespace qarn::test
