// The SSH tools against a real OpenSSH server: run_command in the shell's
// directory, its limits and report, typing into the terminal and reading
// its screen.
#include "copilot/model.hpp"
#include "lib/agent_tools.hpp"
#include "mcp/tool_call.hpp"
#include "ssh/session.hpp"
#include "sshd/suite_sshd.hpp"
#include "support/agent_fixture.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

// Runs the agent's SSH tools on a real server and judges them by the exact text they return and by
// what the server is left with. Each test gets its own session, opened in SetUp and closed in
// TearDown, and most calls reach it through run, which turns the outcome into one string. The
// tests of approval, stopping and closed sessions go through app::execute or the MCP host instead,
// since there the mode, the callback and the order of events matter. The shell's directory reaches
// the app through a monitor, so a test that depends on it must wait for the report first.
constexpr const char* kAgentConn = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr const char* kConn2 = "cccccccc-cccc-4ccc-8ccc-ccccccccccc2";

class AgentSshTest : public test::SuiteSshd<AgentSshTest, AgentFixture> {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        id = open_ssh(*s_server, kAgentConn, "lab");
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        // TearDown also follows a SetUp that failed, and then id is empty and there is nothing to
        // close.
        if (!id.empty()) call("session_close", nlohmann::json{{"sessionId", id}}.dump());
    }
    // Gives the tests one string to compare: a failure becomes "error: " and its text, a success
    // the texts of all its pieces joined without a separator. It expects text pieces only, as
    // std::get throws on another kind.
    std::string run(nlohmann::json args, const char* name = "run_command", runtime::StopSignal* stop = nullptr) {
        auto r = run_now(tool(name, std::move(args)), uuid(id), stop);
        if (!r.ok()) return "error: " + copilot::error_text(r.error());
        std::string out;
        for (const auto& c : r.value())
            out += std::get<agent::TextContent>(c).text;
        return out;
    }
    // Empty both when the session cannot be had as an SSH one and when no directory has been
    // reported yet, so the waiting helpers can poll it from the start.
    std::optional<std::string> cwd() {
        auto s = app::ssh_of(*state, uuid(id));
        return s.ok() ? s.value()->cwd() : std::nullopt;
    }
    // Until the monitor's first sample a command runs in the login
    // directory and says so; tests of other output wait for it.
    void wait_cwd_known() {
        ASSERT_TRUE(wait_until([&] { return cwd().has_value(); }, 30s)) << "the monitor never reported a directory";
    }
    // Types the cd into the terminal as a user would, with \r for Enter, then waits for the
    // monitor to report exactly this directory. Without the wait the next command could still run
    // in the previous one.
    void cd(const std::string& dir) {
        ASSERT_TRUE(
            call("ssh_write", nlohmann::json{{"sessionId", id}, {"data", "cd " + ssh::shell_quote(dir) + "\r"}}.dump())
                .ok);
        ASSERT_TRUE(wait_until([&] { return cwd() == dir; }, 30s)) << "the monitor never reported " << dir;
    }

    std::string id;
};

TEST_F(AgentSshTest, RunCommandInTheShellsDirectory) {
    // The space and the apostrophe put the quoting to the test twice, in the typed cd and in the
    // directory that run_command enters. The random end keeps runs apart.
    const std::string dir = "/tmp/qarn agent it's " + Uuid::v4().str().substr(0, 8);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    cd(dir);
    EXPECT_EQ(run({{"command", "pwd"}}), "exit code: 0\n" + dir + "\n");
    // A directory that has gone: the command fails and runs nowhere else.
    std::filesystem::remove_all(dir);
    // The exit code is 1, not the line's own 4, and neither pwd's output nor "err" appears: no
    // part of the line ran.
    EXPECT_EQ(run({{"command", "pwd; echo err >&2; exit 4"}}), "exit code: 1\ncannot enter the directory " + dir + "\n");
}

TEST_F(AgentSshTest, RunCommandLimitsAndReport) {
    struct Row {
        const char* name;
        nlohmann::json args;
        std::string expected_start;
        std::size_t expected_size; // 0: the whole text is expected_start
    };
    // Of 65536 characters the first 4000 and the last 12000 stay, so 65536 - 4000 - 12000 = 49536
    // are left out. The row with one byte more has the same count, because its output is cut to 64
    // KiB before it is clipped.
    const std::string marker = "\n[\u2026 49536 characters omitted \u2026]\n";
    wait_cwd_known();
    // A timeout of 0 is raised to one second, as the first row's report says. In the sizes, 13 is
    // the length of "exit code: 0\n" and 28 that of the truncation line. Each of the two invalid
    // bytes becomes its own U+FFFD.
    const Row rows[] = {
        {"time-out",
         {{"command", "echo started; exec sleep 30"}, {"timeout_secs", 0}},
         "(stopped after 1s timeout)\nstarted\n",
         0},
        {"exactly 64 KiB",
         {{"command", "head -c 65536 /dev/zero | tr '\\000' a"}},
         "exit code: 0\n" + std::string(4000, 'a') + marker,
         13 + 4000 + marker.size() + 12000},
        {"one byte more",
         {{"command", "head -c 65537 /dev/zero | tr '\\000' a"}},
         "exit code: 0\n(output truncated at 64 KB)\n" + std::string(4000, 'a') + marker,
         13 + 28 + 4000 + marker.size() + 12000},
        {"invalid UTF-8", {{"command", "printf 'ok\\377\\376!'"}}, "exit code: 0\nok\uFFFD\uFFFD!", 0},
        {"no output", {{"command", "true"}}, "exit code: 0\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out = run(row.args);
        if (row.expected_size == 0) {
            EXPECT_EQ(out, row.expected_start);
        } else {
            // For long output the start and the total size are compared; the size is right only if
            // the expected 12000 bytes follow the marker.
            EXPECT_EQ(out.substr(0, row.expected_start.size()), row.expected_start);
            EXPECT_EQ(out.size(), row.expected_size);
        }
    }
}

TEST_F(AgentSshTest, DangerousModeRunsReadsAndAsksForWritesAutoRunsBoth) {
    timings->approval_wait = 200ms; // nobody answers: a call that asks ends denied
    const std::string file = "/tmp/qarn-agent-" + Uuid::v4().str();
    // Takes a command along the whole path of a call: aim it at the session, make its item,
    // execute it under the current mode. The callback keeps the latest state of the item, whose
    // status is returned beside the result.
    auto exec = [&](const std::string& command) {
        auto call = tool("run_command", {{"command", command}});
        auto where = aim(call, uuid(id));
        auto item = app::new_tool_item(handle(), call, where, chats::ToolSource::Mcp);
        chats::ToolItem last;
        auto r = app::execute(
            handle(), call, where, item, [&](const chats::ToolItem& i) { last = i; }, std::nullopt, nullptr);
        return std::pair{chats::tool_item_json(last)["status"].get<std::string>(), r};
    };
    set_mode(copilot::ApprovalMode::Dangerous);
    wait_cwd_known();
    // Nobody answers approvals here, so "done" can only mean that the command ran without asking.
    auto [read_status, read] = exec("uname -a");
    EXPECT_EQ(read_status, "done");
    EXPECT_EQ(std::get<agent::TextContent>(read.content.at(0)).text.rfind("exit code: 0\nLinux", 0), 0u);
    EXPECT_EQ(exec("touch " + file).first, "denied");
    EXPECT_FALSE(std::filesystem::exists(file));
    // The same touch that was just denied now runs with no answer given, so the mode alone makes
    // the difference.
    set_mode(copilot::ApprovalMode::Auto);
    EXPECT_EQ(exec("uname -a").first, "done");
    EXPECT_EQ(exec("touch " + file).first, "done");
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
}

// A stop ends the command on the server within two seconds, not only our
// wait for it, whether the chat was stopped or the MCP client went away.
TEST_F(AgentSshTest, StopEndsARunningCommandOnTheServer) {
    // One string serves as the command and as what wait_processes looks for, so it must differ
    // from any other sleep on the machine.
    const std::string sleep = unique_sleep();
    runtime::StopSignal stop;
    std::chrono::steady_clock::time_point stopped_at;
    // run blocks until the command ends, so the stop has to come from a second thread. It waits
    // until the process is seen, so that a running command is stopped and not one about to start,
    // and it raises the stop even if the process never showed up, which keeps run from hanging.
    std::thread stopper([&] {
        if (test::wait_processes(sleep, true, 20s)) std::this_thread::sleep_for(200ms);
        stopped_at = std::chrono::steady_clock::now();
        stop.raise();
    });
    EXPECT_EQ(run({{"command", sleep}}, "run_command", &stop), "error: stopped");
    // The join comes before stopped_at is read below, as the other thread writes it.
    stopper.join();
    EXPECT_TRUE(test::wait_processes(sleep, false, 2s)) << "the command still runs on the server";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2500ms);
}

TEST_F(AgentSshTest, AnMcpClientThatGoesAwayStopsItsRunningCommand) {
    // In this mode the call starts without an approval, which nobody here would give.
    set_mode(copilot::ApprovalMode::Auto);
    const std::string sleep = unique_sleep();
    auto host = app::mcp::mcp_host(handle());
    auto abandon = std::make_shared<runtime::StopSignal>();
    // Shared with the callback: a failed assertion returns while the command may still run.
    auto result = std::make_shared<std::promise<agent::ToolResult>>();
    auto done = result->get_future();
    host.run_tool("run_command", json::Json::parse(nlohmann::json{{"command", sleep}, {"session_id", id}}.dump()),
                  abandon, [result](agent::ToolResult r) { result->set_value(std::move(r)); });
    ASSERT_TRUE(test::wait_processes(sleep, true, 20s)) << "the call never ran";
    // No result for 200 ms shows that the command was still running when the signal is raised, so
    // the "stopped" below is due to the signal.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the command ended before its client went away";
    auto stopped_at = std::chrono::steady_clock::now();
    abandon->raise();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r.is_error);
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(std::get<agent::TextContent>(r.content[0]).text, "stopped");
    EXPECT_TRUE(test::wait_processes(sleep, false, 2s)) << "the command still runs on the server";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2500ms);
}

// An MCP call waits for approval with the session its card names; when
// that session closes meanwhile, the approved call fails and runs on no
// other, though exactly one other is live.
TEST_F(AgentSshTest, AnApprovedCallWhoseSessionClosedRunsNowhere) {
    set_mode(copilot::ApprovalMode::Ask);
    std::string second = open_ssh(*s_server, kConn2, "lab2");
    ASSERT_FALSE(second.empty());
    *copilot->focused.lock() = uuid(second);
    const std::string file = "/tmp/qarn-agent-gone-" + Uuid::v4().str();
    auto host = app::mcp::mcp_host(handle());
    auto result = std::make_shared<std::promise<agent::ToolResult>>();
    auto done = result->get_future();
    // The call names no session, so it is aimed at the focused one, which is the second.
    host.run_tool("run_command", json::Json::parse(nlohmann::json{{"command", "touch " + file}}.dump()),
                  std::make_shared<runtime::StopSignal>(),
                  [result](agent::ToolResult r) { result->set_value(std::move(r)); });
    nlohmann::json request;
    ASSERT_TRUE(wait_until(
        [&] {
            // request stays null until an approval event has been seen, and that is what the wait
            // tests.
            for (const auto& [name, payload] : services.emitted_copy())
                if (name == "agent-approval") request = nlohmann::json::parse(payload);
            return !request.is_null();
        },
        20s));
    EXPECT_EQ(request["text"], "touch " + file);
    EXPECT_EQ(request["target"], (nlohmann::json{{"sessionId", second}, {"name", "lab2"}, {"host", "127.0.0.1"}}));
    ASSERT_TRUE(call("session_close", nlohmann::json{{"sessionId", second}}.dump()).ok);
    // The approval goes out only when the session's metadata is gone, so it cannot overtake the
    // close.
    ASSERT_TRUE(wait_until([&] { return !app::session_meta(*state, uuid(second)); }, 20s));
    ASSERT_TRUE(
        call("agent_approve", nlohmann::json{{"requestId", request["requestId"]}, {"approved", true}}.dump()).ok);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(std::get<agent::TextContent>(r.content.at(0)).text, "agent.noSession");
    // The server runs on this machine, so a file touched through either session would show up
    // here.
    EXPECT_FALSE(std::filesystem::exists(file)) << "the command ran on the other session";
    // The session that stayed runs what is aimed at it (in its directory,
    // once the monitor has reported one).
    wait_cwd_known();
    EXPECT_EQ(run({{"command", "echo still-here"}}), "exit code: 0\nstill-here\n");
}

TEST_F(AgentSshTest, TypingAndReadingTheScreen) {
    timings->after_typing = 1500ms;
    // The terminal echoes the typed line with $((6*7)) in it; only a shell that ran it prints
    // qarn-42. Looking for that at the start of a line tells output from typing.
    std::string typed = run({{"text", "echo qarn-$((6*7))"}}, "type_in_terminal");
    EXPECT_EQ(typed.rfind("Typed. Screen now:\n", 0), 0u) << typed;
    ASSERT_TRUE(wait_until([&] { return run({}, "read_screen").find("\nqarn-42") != std::string::npos; }, 30s));
    std::string screen = run({}, "read_screen");
    EXPECT_EQ(screen.rfind("Terminal 80x24, cursor at row ", 0), 0u) << screen;
    // press_enter false types the text alone; the text "false" is no boolean.
    EXPECT_EQ(run({{"text", "echo held-back"}, {"press_enter", false}}, "type_in_terminal").rfind("Typed.", 0), 0u);
    ASSERT_TRUE(wait_until([&] { return run({}, "read_screen").find("echo held-back") != std::string::npos; }, 30s));
    // The typed line has "echo " before the word, so "held-back" at the start of a line would mean
    // that Enter had been pressed. The wait above makes sure the text has arrived before its
    // output is ruled out.
    EXPECT_EQ(run({}, "read_screen").find("\nheld-back"), std::string::npos);
    // This text lands behind the held line and makes it "echo held-back  # more". The string
    // "false" leaves Enter on, the shell skips the comment, and the held command prints at last.
    run({{"text", "  # more"}, {"press_enter", "false"}}, "type_in_terminal");
    EXPECT_TRUE(wait_until([&] { return run({}, "read_screen").find("\nheld-back") != std::string::npos; }, 30s));
}

} // namespace
} // namespace qarn::testing
