// run_command through the MCP route in the "dangerous" mode against OpenSSH
// servers whose accounts log in with fish, tcsh, csh, zsh (NULL_GLOB and
// NO_CASE_GLOB in ~/.zshenv), bash (nullglob in ~/.bashrc) and busybox's
// ash. Every command goes to /bin/sh, so each line either waits for the
// user (and, refused, leaves no marker and sends no query) or runs at once
// with the output /bin/sh gives it, whatever the login shell.
#include "agent/risk.hpp"
#include "copilot/model.hpp"
#include "mcp/tool_call.hpp"
#include "sshd/sshd.hpp"
#include "support/agent_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShellsConn = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";

// A loopback UDP socket that counts the datagrams sent to it.
class DnsCatcher {
  public:
    DnsCatcher() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~DnsCatcher() { ::close(m_fd); }
    std::uint16_t port() const { return m_port; }
    // The datagrams that came, waiting at most `limit` for the first.
    int caught(std::chrono::milliseconds limit) {
        int n = 0;
        pollfd p{m_fd, POLLIN, 0};
        while (::poll(&p, 1, n ? 0 : static_cast<int>(limit.count())) > 0) {
            char buf[1500];
            if (::recv(m_fd, buf, sizeof buf, 0) < 0) break;
            ++n;
        }
        return n;
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// What /bin/sh prints for `line`, run here as `user` in `home`.
std::string output_under_sh(const std::string& user, const std::filesystem::path& home, const std::string& line) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        const std::string home_env = "HOME=" + home.string();
        ::execlp("runuser", "runuser", "-u", user.c_str(), "--", "env", "-i", "PATH=/usr/bin:/bin", home_env.c_str(),
                 "/bin/sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// The command's own output in a report: after the exit code and the note
// on the directory (the monitor may not know a csh terminal's).
std::string report_output(std::string report) {
    for (const char* head : {"exit code: ", "(the terminal's current directory is not known"})
        if (report.rfind(head, 0) == 0) report.erase(0, report.find('\n') + 1);
    return report;
}

void write_owned(const std::filesystem::path& p, const std::string& text, const std::string& owner) {
    std::ofstream(p) << text;
    test::run_command("chown " + owner + " '" + p.string() + "'");
}

struct LoginShell {
    std::string path;
    std::string rc_file; // in the home folder; empty: none
    std::string rc;
};

void PrintTo(const LoginShell& shell, std::ostream* os) { *os << shell.path; }

class AgentLoginShellsTest : public AgentFixture, public ::testing::WithParamInterface<LoginShell> {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        std::string why;
        server = test::Sshd::start({.login_shell = GetParam().path}, &why);
        ASSERT_TRUE(server) << why;
        home = server->home();
        if (!GetParam().rc_file.empty()) write_owned(home / GetParam().rc_file, GetParam().rc, server->login());
        write_owned(home / "lines", "b\na\nb\n", server->login());
        // Another suite's commands may have left a "1" or "2" in a shared account.
        for (const char* left : {"M", "1", "2"})
            std::filesystem::remove(home / left);
        session = open_ssh(*server, kShellsConn, "shell");
        ASSERT_FALSE(session.empty());
        set_mode(copilot::ApprovalMode::Dangerous);
    }
    void TearDown() override {
        if (!session.empty()) call("session_close", nlohmann::json{{"sessionId", session}}.dump());
        for (const char* left : {"M", "1", "2", "lines"})
            std::filesystem::remove(home / left);
        if (!GetParam().rc_file.empty()) std::filesystem::remove(home / GetParam().rc_file);
        AgentFixture::TearDown();
    }

    struct Outcome {
        std::mutex mutex;
        std::optional<agent::ToolResult> result;
        bool done() {
            std::lock_guard lock(mutex);
            return result.has_value();
        }
    };
    std::shared_ptr<Outcome> start(const std::string& command) {
        auto outcome = std::make_shared<Outcome>();
        app::mcp::mcp_call(handle(), "run_command",
                           json::Json::parse(nlohmann::json{{"command", command}, {"session_id", session}}.dump()),
                           abandon, [outcome](agent::ToolResult r) {
                               std::lock_guard lock(outcome->mutex);
                               outcome->result = std::move(r);
                           });
        return outcome;
    }
    std::vector<nlohmann::json> approvals() {
        std::vector<nlohmann::json> out;
        for (const auto& [n, payload] : services.emitted_copy())
            if (n == "agent-approval") out.push_back(nlohmann::json::parse(payload));
        return out;
    }
    // Runs the line; a wait for approval is refused. The report, or
    // nullopt when the line waited.
    std::optional<std::string> run_or_refuse(const std::string& line) {
        const std::size_t waits = approvals().size();
        auto outcome = start(line);
        bool held = false;
        EXPECT_TRUE(wait_until(
            [&] {
                if (!held && approvals().size() > waits) {
                    held = true;
                    app::answer_approval(*copilot, uuid(approvals().back()["requestId"].get<std::string>()), false);
                }
                return outcome->done();
            },
            30s))
            << line;
        if (!outcome->done()) return std::nullopt;
        if (held) {
            EXPECT_TRUE(outcome->result->is_error) << line;
            return std::nullopt;
        }
        EXPECT_FALSE(outcome->result->is_error) << line;
        return std::get<agent::TextContent>(outcome->result->content.at(0)).text;
    }

    std::unique_ptr<test::Sshd> server;
    std::filesystem::path home;
    std::string session;
    std::shared_ptr<runtime::StopSignal> abandon = std::make_shared<runtime::StopSignal>();
};

TEST_P(AgentLoginShellsTest, EachLineWaitsOrRunsAsUnderSh) {
    DnsCatcher dns;
    ASSERT_NE(dns.port(), 0);
    const std::string port = std::to_string(dns.port());
    const std::string pid = std::to_string(::getpid());
    // Lines that must wait for the user: refused, they leave nothing behind.
    const std::vector<std::string> held = {
        "nslookup -port=" + port + " q[z] - 127.0.0.1 < lines",
        "head -c 3 /Dev/zer[o]",
        "head -c 12 /Proc/" + pid + "/Fd/[0]",
        "head -c 12 /proc/" + pid + "/f[d]/0",
        "cat /proc/*/f[d]/0",
        "touch M",
    };
    for (const auto& line : held) {
        EXPECT_FALSE(run_or_refuse(line)) << line;
    }
    EXPECT_EQ(dns.caught(200ms), 0) << "a query was sent";
    // Lines that run at once, with /bin/sh's output, and touch nothing.
    const std::vector<std::string> runs = {
        "echo ';touch M;' 'b!#'",
        "echo '!!' \\!# 'a'\\''b'",
        "ls /nonexistent 2>&1",
        "uniq lines 2>/dev/null",
        "hostname 2>/dev/null",
        "echo x 2>/dev/null",
        "echo \"${HOME}\" $HOME",
        "awk '!seen[$0]++' lines",
        "ls -la ~ | grep -c lines",
        "echo q[z] *.nomatch",
        "df -h >/dev/null && ps aux | grep -c x >/dev/null && echo ok",
        "tail -n 100 /var/log/syslog >/dev/null 2>&1; echo done",
    };
    for (const auto& line : runs) {
        auto report = run_or_refuse(line);
        ASSERT_TRUE(report) << line << " waited";
        auto rebuilt = agent::read_only_line(line);
        ASSERT_TRUE(rebuilt) << line;
        EXPECT_EQ(report_output(*report), output_under_sh(server->login(), home, *rebuilt)) << line << "\n" << *report;
    }
    for (const char* left : {"M", "1", "2"})
        EXPECT_FALSE(std::filesystem::exists(home / left)) << left;
    // A query the check lets through reaches the catcher: it does listen.
    ASSERT_TRUE(run_or_refuse("nslookup -port=" + port + " -timeout=1 -retry=1 qarn.invalid 127.0.0.1"));
    EXPECT_GT(dns.caught(5s), 0);
    // A line feed inside a quoted word cannot be sent: refused at once.
    auto outcome = start("echo 'x\n;touch M;#'");
    ASSERT_TRUE(wait_until([&] { return outcome->done(); }, 30s));
    EXPECT_TRUE(outcome->result->is_error);
    EXPECT_NE(std::get<agent::TextContent>(outcome->result->content.at(0)).text.find("agent.lineFeed"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home / "M"));
}

INSTANTIATE_TEST_SUITE_P(Shells, AgentLoginShellsTest,
                         ::testing::Values(LoginShell{"/usr/bin/fish", "", ""}, LoginShell{"/bin/tcsh", "", ""},
                                           LoginShell{"/bin/bsd-csh", "", ""},
                                           LoginShell{"/usr/bin/zsh", ".zshenv", "setopt NULL_GLOB NO_CASE_GLOB\n"},
                                           LoginShell{"/bin/bash", ".bashrc", "shopt -s nullglob\n"},
                                           LoginShell{test::Sshd::busybox_ash(), "", ""}),
                         [](const ::testing::TestParamInfo<LoginShell>& info) {
                             std::string name = std::filesystem::path(info.param.path).filename().string();
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
} // namespace qarn::testing

namespace qarn::testing {
namespace {

// No server of the machine lacks /bin/sh, and none can be made to: this
// one answers every "exec /bin/sh ..." as busybox's ash answers a missing
// /bin/sh (127 and its message) and hands every other command to ash.
std::string without_sh_config() {
    const std::string ash = test::Sshd::busybox_ash();
    return "ForceCommand case \"$SSH_ORIGINAL_COMMAND\" in "
           "'exec /bin/sh '*) echo \"ash: exec: line 0: /bin/sh: not found\" >&2; exit 127;; "
           "'') exec " +
           ash +
           " -l;; "
           "*) exec " +
           ash + " -c \"$SSH_ORIGINAL_COMMAND\";; esac\n";
}

class AgentWithoutShTest : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        std::string why;
        server =
            test::Sshd::start({.extra_config = without_sh_config(), .login_shell = test::Sshd::busybox_ash()}, &why);
        ASSERT_TRUE(server) << why;
        marker = server->home() / ("qarn-no-sh-" + Uuid::v4().str());
        session = open_ssh(*server, kShellsConn, "nosh");
        ASSERT_FALSE(session.empty());
        set_mode(copilot::ApprovalMode::Dangerous);
    }
    void TearDown() override {
        if (!session.empty()) call("session_close", nlohmann::json{{"sessionId", session}}.dump());
        std::filesystem::remove(marker);
        AgentFixture::TearDown();
    }
    struct Answer {
        bool waited = false;
        std::optional<nlohmann::json> item; // the waiting card's item
        agent::ToolResult result;
    };
    // Runs the line; a wait for approval gets `approve`.
    Answer run(const std::string& line, bool approve) {
        const std::size_t before = approvals().size();
        struct Done {
            std::mutex mutex;
            std::optional<agent::ToolResult> result;
        };
        auto done = std::make_shared<Done>();
        auto finished = [done] {
            std::lock_guard lock(done->mutex);
            return done->result.has_value();
        };
        app::mcp::mcp_call(handle(), "run_command",
                           json::Json::parse(nlohmann::json{{"command", line}, {"session_id", session}}.dump()),
                           abandon, [done](agent::ToolResult r) {
                               std::lock_guard lock(done->mutex);
                               done->result = std::move(r);
                           });
        Answer a;
        EXPECT_TRUE(wait_until(
            [&] {
                if (!a.waited && approvals().size() > before) {
                    a.waited = true;
                    a.item = approvals().back()["item"];
                    app::answer_approval(*copilot, uuid(approvals().back()["requestId"].get<std::string>()), approve);
                }
                return finished();
            },
            30s))
            << line;
        std::lock_guard lock(done->mutex);
        if (done->result) a.result = *done->result;
        return a;
    }
    std::string text(const Answer& a) { return std::get<agent::TextContent>(a.result.content.at(0)).text; }
    std::vector<nlohmann::json> approvals() {
        std::vector<nlohmann::json> out;
        for (const auto& [n, payload] : services.emitted_copy())
            if (n == "agent-approval") out.push_back(nlohmann::json::parse(payload));
        return out;
    }

    std::unique_ptr<test::Sshd> server;
    std::filesystem::path marker;
    std::string session;
    std::shared_ptr<runtime::StopSignal> abandon = std::make_shared<runtime::StopSignal>();
};

TEST_F(AgentWithoutShTest, OnlyLinesEveryShellReadsAlikeGoToTheLoginShellAtOnce) {
    // Read alike by every shell: it runs at once, as it is, and says where.
    auto plain = run("echo plain-words && uname -s", true);
    EXPECT_FALSE(plain.waited);
    EXPECT_FALSE(plain.result.is_error);
    EXPECT_NE(text(plain).find("(the server has no /bin/sh: the command ran under the login shell"), std::string::npos)
        << text(plain);
    EXPECT_TRUE(text(plain).ends_with("plain-words\nLinux\n")) << text(plain);
    // Quoted words: the login shell might read them otherwise, so the line
    // waits, its card says where it goes, and refused it runs nowhere.
    const std::string quoted = "echo 'a  b' > " + marker.string();
    auto refused = run(quoted, false);
    EXPECT_TRUE(refused.waited);
    ASSERT_TRUE(refused.item);
    EXPECT_EQ((*refused.item)["loginShell"], true);
    EXPECT_TRUE(refused.result.is_error);
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto read_only = run("echo 'a  b'", false);
    EXPECT_TRUE(read_only.waited) << "a read-only line with quotes waits too";
    // Approved, it goes to the login shell as the model wrote it.
    auto approved = run(quoted, true);
    EXPECT_TRUE(approved.waited);
    EXPECT_FALSE(approved.result.is_error) << text(approved);
    EXPECT_EQ(test::command_output("cat '" + marker.string() + "'"), "a  b\n");
    // A call whose card was made before the shell was found missing was
    // gated for sh: only a line every shell reads alike goes on.
    auto before = run_now(tool("run_command", {{"command", "echo 'a  b'"}}), uuid(session));
    ASSERT_FALSE(before.ok());
    EXPECT_NE(copilot::error_text(before.error()).find("agent.noPosixShell"), std::string::npos);
    auto alike = run_now(tool("run_command", {{"command", "echo a b"}}), uuid(session));
    ASSERT_TRUE(alike.ok());
    EXPECT_TRUE(std::get<agent::TextContent>(alike.value().at(0)).text.ends_with("a b\n"));
}

// The first line to find /bin/sh missing learns it: a read-only one that
// needs quotes, or an approved one, did not run and says so (never twice),
// and the next line is judged for the login shell.
TEST_F(AgentWithoutShTest, TheFirstLinesToMeetTheMissingShellRunNothing) {
    auto first = run("echo 'a  b'", true);
    EXPECT_FALSE(first.waited);
    EXPECT_TRUE(first.result.is_error);
    EXPECT_NE(text(first).find("agent.noPosixShell"), std::string::npos) << text(first);
    auto again = run("echo 'a  b'", false);
    EXPECT_TRUE(again.waited);
}

TEST_F(AgentWithoutShTest, AnApprovedLineThatMeetsTheMissingShellRunsNothing) {
    auto approved = run("touch '" + marker.string() + "'", true);
    EXPECT_TRUE(approved.waited);
    EXPECT_TRUE(approved.result.is_error);
    EXPECT_NE(text(approved).find("agent.noPosixShell"), std::string::npos) << text(approved);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace qarn::testing
