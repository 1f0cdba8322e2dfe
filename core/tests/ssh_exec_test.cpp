// Logins with keys, commands run beside the shell, and the host monitor,
// against a real OpenSSH server.
#include "ssh/auth.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"
#include "json/value.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

// Each test logs in to the suite's OpenSSH server through open(), which hands every session the
// same sender, so all that a session reports lands in `events`. Tests then drive the session
// (exec, write, close) and wait on that record, since reports and answers arrive on their own
// time. The monitor's directory reports matter twice: tests wait for one after a cd, and commands
// run beside the shell use the directory it told the session.
class SshExecTest : public SuiteSshd<SshExecTest> {
  protected:
    // The session is started only after a successful connect; a failed result goes back as it is,
    // so the caller can examine its error.
    Result<ssh::SshSession> open(SshCredential cred) {
        ssh::SshParams p;
        p.target = hop_to(*s_server, std::move(cred));
        auto r = ssh::connect_wait(std::move(p), known->store, events.sender);
        if (r) r->start();
        return r;
    }
    Result<ssh::SshSession> open() { return open(SshCredential::password(Sshd::password())); }

    // Keeps three cases apart: nullopt for an event that is not Stats or whose JSON is absent or
    // unreadable, an empty string for readable stats without a string "cwd", and otherwise the
    // path. No real directory compares equal to the first two.
    static std::optional<std::string> stats_cwd(const events::SessionEvent& e) {
        const auto* s = std::get_if<events::Stats>(&e);
        if (!s || !s->json) return std::nullopt;
        auto v = json::parse(*s->json, json::Positions::Off);
        if (!v) return std::nullopt;
        const json::Value* cwd = v->find("cwd");
        if (!cwd || !cwd->is_string()) return std::string();
        return cwd->str();
    }
    // Only the newest event counts. After a cd from the home directory to /tmp, the earlier report
    // of home cannot satisfy a wait for /tmp, and a wait for home would not succeed on an old
    // report either.
    bool wait_stats_cwd(const std::string& dir) {
        return events.wait([&] { return !events.all.empty() && stats_cwd(events.all.back()) == dir; }, 20s);
    }

    // GoogleTest builds a new fixture object for each test, so the known hosts and the event
    // record start anew every time.
    std::unique_ptr<TestKnownHosts> known = std::make_unique<TestKnownHosts>();
    Events events;
};

TEST_F(SshExecTest, KeyLogins) {
    TempDir home;
    const auto dir = home.path;
    // -Z sets the cipher that encrypts the private key file. Without it ssh-keygen takes its
    // default, and the AEAD row would no longer test an AEAD cipher.
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N pp -Z chacha20-poly1305@openssh.com -C k1 -f " +
                          (dir / "k1").string()),
              0);
    ASSERT_EQ(run_command("ssh-keygen -q -t ecdsa -m PKCS8 -N '' -C k2 -f " + (dir / "k2").string()), 0);
    // puttygen takes passphrases from files. "pp" opens k3 and "pp2" protects the converted file,
    // so the PuTTY row must log in with "pp2".
    spit(dir / "old", "pp");
    spit(dir / "new", "pp2");
    // puttygen reads only the classic OpenSSH ciphers: a second key for it.
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N pp -C k3 -f " + (dir / "k3").string()), 0);
    ASSERT_EQ(run_command("puttygen " + (dir / "k3").string() + " --old-passphrase " + (dir / "old").string() +
                          " --new-passphrase " + (dir / "new").string() + " -O private -o " +
                          (dir / "k3.ppk").string()),
              0);
    // Converting k3 changes its format and passphrase but not the key pair, so k3.pub also admits
    // k3.ppk.
    s_server->authorize(slurp(dir / "k1.pub"));
    s_server->authorize(slurp(dir / "k2.pub"));
    s_server->authorize(slurp(dir / "k3.pub"));
    // This key loads without trouble but is never authorized: its row must fail at the server with
    // ssh.authFailed, not earlier with ssh.loadKey.
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "stranger").string()), 0);
    const std::string k1_text = slurp(dir / "k1");

    struct Row {
        const char* name;
        SshCredential cred;
        std::vector<std::string> parts; // empty: logs in
    };
    std::vector<Row> rows;
    rows.push_back({"AEAD-encrypted OpenSSH key under ~", SshCredential::key_file("~/k1", "pp"), {}});
    rows.push_back({"PuTTY key", SshCredential::key_file((dir / "k3.ppk").string(), "pp2"), {}});
    rows.push_back({"PKCS#8 ECDSA key", SshCredential::key_file((dir / "k2").string()), {}});
    rows.push_back({"vault key", SshCredential::vault_key(Secret(k1_text), Secret(std::string("pp"))), {}});
    rows.push_back({"wrong passphrase", SshCredential::key_file("~/k1", "nope"), {"ssh.loadKey", "text:"}});
    rows.push_back({"missing file", SshCredential::key_file("~/absent"), {"ssh.loadKey", "text:"}});
    rows.push_back({"vault key undecodable",
                    SshCredential::vault_key(Secret(std::string("junk"))),
                    {"ssh.vaultKeyDecode", "text:"}});
    rows.push_back({"key not authorized", SshCredential::key_file((dir / "stranger").string()), {"ssh.authFailed"}});

    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the string getenv returned. After that old_home
    // serves only to tell whether HOME was set.
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", dir.c_str(), 1);
    // Not const, because each row's credential is moved into its one login.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh record per row, so that wait_closed() answers for this row's session and not for
        // an earlier one.
        events = Events();
        auto r = open(std::move(row.cred));
        if (row.parts.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().debug();
            r->close();
            EXPECT_TRUE(events.wait_closed());
            continue;
        }
        ASSERT_FALSE(r.ok());
        auto parts = describe(r.error());
        auto names = part_names(parts);
        // The message after "text:" depends on the library and the system, so only the prefix is
        // compared: "text:abc" becomes "text:".
        for (auto& n : names) {
            if (n.rfind("text:", 0) == 0) n = "text:";
        }
        EXPECT_EQ(names, row.parts);
        // rfind(x, 0) == 0 means "starts with x". For "~/k1" and "~/absent" it shows that the
        // error names the expanded path under the temporary HOME, not the "~" form.
        if (row.parts[0] == "ssh.loadKey") {
            EXPECT_EQ(parts[0].params.at("path").rfind(dir.string(), 0), 0u);
        }
    }
    // A HOME that was not set is removed again instead of being left as an empty string.
    if (old_home)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(SshExecTest, ExecStatusLimitAndCap) {
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().debug();
    struct Row {
        const char* name;
        const char* command;
        std::chrono::milliseconds limit;
        std::optional<std::uint32_t> status;
        bool timed_out, truncated;
        std::size_t size; // 0: output checked by text
        const char* text;
    };
    // Both output streams arrive in one text, so the first row expects "out\nerr\n". The last row
    // writes 100000 bytes, which must exceed kExecOutputCap: the output stops at the cap, yet
    // status 0 still arrives, so reaching the cap does not end the command.
    const Row rows[] = {
        {"exit status", "echo out; echo err >&2; exit 3", 10s, 3, false, false, 0, "out\nerr\n"},
        {"stderr only", "echo only-err >&2", 10s, 0, false, false, 0, "only-err\n"},
        {"time limit", "echo started; exec sleep 30", 1s, std::nullopt, true, false, 0, "started\n"},
        {"output cap", "head -c 100000 /dev/zero | tr '\\000' a", 10s, 0, false, true, ssh::kExecOutputCap, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = session->exec_wait(row.command, row.limit);
        // Running out of time is not an error: the result is ok, with timed_out set, no exit
        // status and the output received until then.
        ASSERT_TRUE(out.ok()) << out.error().debug();
        EXPECT_EQ(out->exit_status, row.status);
        EXPECT_EQ(out->timed_out, row.timed_out);
        EXPECT_EQ(out->truncated, row.truncated);
        if (row.text) {
            EXPECT_EQ(out->output, row.text);
        } else {
            EXPECT_EQ(out->output.size(), row.size);
        }
    }
    session->close();
    ASSERT_TRUE(events.wait_closed());
    // A command asked of a closed session must be answered with an error, not left waiting.
    auto late = session->exec_wait("true", 5s);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().has_code("ssh.execFailed"));
}

// A stop, the time limit or the session's close ends the command on the
// server, not only our channel: without a terminal, sshd would keep it
// running to its end.
TEST_F(SshExecTest, StopTimeLimitAndCloseEndTheRemoteCommand) {
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().debug();
    struct Row {
        const char* name;
        const char* before; // shell text before the sleep
        std::chrono::milliseconds limit;
        bool stop;
        const char* output;
    };
    // An ignored signal stays ignored in child processes, so in the second row neither the shell
    // nor its sleep reacts to SIGTERM, and ending them takes more than that signal.
    const Row rows[] = {
        {"stopped", "echo started; ", 60s, true, "started\n"},
        {"stopped, SIGTERM ignored", "trap '' TERM; echo started; ", 60s, true, "started\n"},
        {"time limit", "echo started; ", 1s, false, "started\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A sleep no other process on the machine runs.
        const std::string sleep = "sleep 300." + std::to_string(std::random_device()() % 1000000);
        // The callback shares ownership of the promise: if an ASSERT leaves the test early, a late
        // answer still finds it alive.
        auto answer = std::make_shared<std::promise<Result<ssh::ExecOutput>>>();
        auto done = answer->get_future();
        // The exact output check below also covers "echo never": were only the sleep ended, the
        // shell would go on and print it.
        ssh::ExecId id = session->exec(std::string(row.before) + sleep + "; echo never", row.limit,
                                       [answer](Result<ssh::ExecOutput> r) { answer->set_value(std::move(r)); });
        ASSERT_TRUE(wait_processes(sleep, true, 20s)) << "the command never ran";
        auto ended = std::chrono::steady_clock::now();
        if (row.stop) {
            // Nothing may answer before the stop; otherwise the row would pass for a command that
            // ended by itself.
            EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
            ended = std::chrono::steady_clock::now();
            session->stop_exec(id);
        }
        // The 5 s for a stopped command are far below its 60 s limit, so the limit cannot be what
        // answered.
        ASSERT_EQ(done.wait_for(row.stop ? 5s : 20s), std::future_status::ready);
        // `ended` is the moment just before the stop, or the moment the time limit's answer came.
        // The 2500 ms below count from there until the sleep is gone.
        if (!row.stop) ended = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_processes(sleep, false, 2s)) << "still on the server";
        EXPECT_LT(std::chrono::steady_clock::now() - ended, 2500ms);
        auto out = done.get();
        ASSERT_TRUE(out.ok()) << out.error().debug();
        EXPECT_EQ(out->output, row.output);
        EXPECT_EQ(out->stopped, row.stop);
        EXPECT_EQ(out->timed_out, !row.stop);
        EXPECT_EQ(out->exit_status, std::nullopt);
    }
    // A stop for a command that has answered changes nothing.
    auto quick = session->exec_wait("echo done", 10s);
    ASSERT_TRUE(quick.ok());
    session->stop_exec(0);
    auto after = session->exec_wait("echo still-there", 10s);
    ASSERT_TRUE(after.ok()) << after.error().debug();
    EXPECT_EQ(after->output, "still-there\n");
    // Closing the session ends what it still runs, and answers it.
    const std::string last = "sleep 300." + std::to_string(std::random_device()() % 1000000);
    auto answer = std::make_shared<std::promise<Result<ssh::ExecOutput>>>();
    auto done = answer->get_future();
    session->exec(last, 60s, [answer](Result<ssh::ExecOutput> r) { answer->set_value(std::move(r)); });
    ASSERT_TRUE(wait_processes(last, true, 20s));
    session->close();
    ASSERT_TRUE(events.wait_closed());
    EXPECT_TRUE(wait_processes(last, false, 2s)) << "still on the server after the session closed";
    // Only the arrival of an answer is checked here, not whether it is a result or an error.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(SshExecTest, MonitorReportsStatsAndTheShellDirectory) {
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().debug();
    const std::string home = "/home/" + std::string(Sshd::user());
    ASSERT_TRUE(wait_stats_cwd(home));
    auto stats = json::parse(*std::get<events::Stats>(events.all.back()).json, json::Positions::Off);
    ASSERT_TRUE(stats.ok());
    EXPECT_FALSE(stats->find("hostname")->str().empty());
    EXPECT_EQ(session->cwd(), home);

    session->write("cd /tmp\n");
    ASSERT_TRUE(wait_stats_cwd("/tmp"));
    EXPECT_EQ(session->cwd(), "/tmp");
    // pwd runs beside the shell, not in it, and prints /tmp only because the session already knows
    // the shell's directory. Hence the wait for the report first.
    auto pwd = session->exec_wait("pwd", 10s);
    ASSERT_TRUE(pwd.ok());
    EXPECT_EQ(pwd->output, "/tmp\n");
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

// Directories whose names an echo, a line-based reader or a quote would
// change: the monitor reports each as it is, a command runs in it, and one
// that can no longer be entered fails the command instead of running it in
// the login directory.
TEST_F(SshExecTest, TheShellDirectoryIsReportedAndUsedWhateverItsName) {
    auto session = open();
    ASSERT_TRUE(session.ok()) << session.error().debug();
    const std::string home = "/home/" + std::string(Sshd::user());
    ASSERT_TRUE(wait_stats_cwd(home));
    TempDir tmp;
    // The shell runs as the login user, who may differ from the user running the test and must
    // still be able to enter these directories.
    std::filesystem::permissions(tmp.path, std::filesystem::perms::all);
    // The first name holds a backslash and a "t", which some shells' echo turns into a tab. The
    // others hold a quote, a space that would split words and a newline that would end a line.
    const std::string names[] = {"dir\\tx", "it's", "with space", "new\nline"};
    for (const auto& name : names) {
        const std::string dir = (tmp.path / name).string();
        std::filesystem::create_directory(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        session->write("cd " + ssh::shell_quote(dir) + "\n");
        ASSERT_TRUE(wait_stats_cwd(dir)) << name;
        EXPECT_EQ(session->cwd(), dir);
        auto pwd = session->exec_wait("pwd", 10s);
        ASSERT_TRUE(pwd.ok()) << name;
        EXPECT_EQ(pwd->output, dir + "\n") << name;
    }
    // The shell's directory goes away: the command fails and does not run.
    const std::string gone = (tmp.path / "gone").string();
    std::filesystem::create_directory(gone);
    std::filesystem::permissions(gone, std::filesystem::perms::all);
    session->write("cd " + ssh::shell_quote(gone) + "\n");
    ASSERT_TRUE(wait_stats_cwd(gone));
    // Removed only after the monitor reported it; before that, the session could still hold the
    // previous directory and the command would run there.
    std::filesystem::remove(gone);
    const std::string marker = "qarn-cd-marker-" + std::to_string(::getpid());
    auto refused = session->exec_wait("touch " + marker + "; pwd", 10s);
    // The refusal comes as an ordinary result, with the message as output and exit status 1, not
    // as a session error.
    ASSERT_TRUE(refused.ok());
    EXPECT_NE(refused->output.find("cannot enter the directory " + gone), std::string::npos) << refused->output;
    EXPECT_EQ(refused->exit_status, 1u);
    // The marker's path is relative, so a command that fell back to the login directory would have
    // left the file there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home) / marker));
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

TEST(SshExpandHome, Table) {
    struct Row {
        const char* path;
        const char* home;
        const char* profile;
        const char* expected;
    };
    // `home` wins over `profile`, which serves only when `home` is null; with neither, the path
    // stays as it is. Only a leading "~" that stands alone or before a slash is expanded, so
    // "~bob/k" and "/abs/~/k" do not change.
    const Row rows[] = {
        {"~/.ssh/id", "/h", "/p", "/h/.ssh/id"}, {"~", "/h", nullptr, "/h"},          {"~/k", nullptr, "/p", "/p/k"},
        {"~/k", nullptr, nullptr, "~/k"},        {"~bob/k", "/h", nullptr, "~bob/k"}, {"rel/k", "/h", nullptr, "rel/k"},
        {"/abs/~/k", "/h", nullptr, "/abs/~/k"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ssh::expand_home(row.path, row.home, row.profile), row.expected) << row.path;
}

TEST(SshShellQuote, Table) {
    // A single quote cannot appear inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened. An empty string becomes '' and so remains an argument.
    EXPECT_EQ(ssh::shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(ssh::shell_quote(""), "''");
    EXPECT_EQ(ssh::shell_quote("/srv/it's here"), "'/srv/it'\\''s here'");
}

} // namespace
} // namespace qarn::test
