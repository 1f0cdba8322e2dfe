// The sshd fixture's accounts of other login shells: each logs in with the
// fixture's password and its authorized keys, and the server hands commands
// to that shell.
#include "ssh_support.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

struct ShellRow {
    std::string shell;
    std::string account;
    std::string probe;    // a line only that shell reads this way
    std::string expected; // what it prints
};

TEST(SshdLoginShellTest, EachShellsAccountLogsInAndRunsItsShell) {
    TempDir dir;
    ASSERT_EQ(run_command("ssh-keygen -q -t ed25519 -N '' -C shells -f " + (dir.path / "k").string()), 0);
    const std::string pub = slurp(dir.path / "k.pub");
    const std::vector<ShellRow> rows = {
        // fish's command substitution is bare parentheses.
        {"/usr/bin/fish", "qarn-fish", "echo (echo in-fish)", "in-fish\n"},
        // $tcsh is the version of tcsh alone; csh sets $shell only.
        {"/bin/tcsh", "qarn-tcsh", "if ($?tcsh) echo in-tcsh", "in-tcsh\n"},
        {"/bin/bsd-csh", "qarn-bsd-csh", "if (! $?tcsh) echo in-csh", "in-csh\n"},
        {"/usr/bin/zsh", "qarn-zsh", "echo ${ZSH_NAME}", "zsh\n"},
        // sshd runs a login shell under its last name: busybox answers as ash.
        {Sshd::busybox_ash(), "qarn-ash", "echo $0", "ash\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shell);
        std::string why;
        auto server = Sshd::start({.login_shell = row.shell}, &why);
        ASSERT_NE(server, nullptr) << why;
        EXPECT_EQ(server->login(), row.account);
        EXPECT_TRUE(std::filesystem::is_directory(server->home()));
        server->authorize(pub);
        for (bool with_key : {false, true}) {
            TestKnownHosts known;
            Events events;
            ssh::SshParams p;
            p.target = hop_to(*server, with_key ? SshCredential::key_file((dir.path / "k").string())
                                                : SshCredential::password(Sshd::password()));
            auto session = ssh::connect_wait(std::move(p), known.store, events.sender);
            ASSERT_TRUE(session) << qarn::chain_text(session.error());
            session->start();
            auto out = session->exec_wait(row.probe, 10s);
            ASSERT_TRUE(out) << qarn::chain_text(out.error());
            EXPECT_EQ(out->output, row.expected);
            auto who = session->exec_wait("id -un", 10s);
            ASSERT_TRUE(who);
            EXPECT_EQ(who->output, row.account + "\n");
        }
    }
}

} // namespace
} // namespace qarn::test
