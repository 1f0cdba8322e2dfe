// run_command through the MCP route in the "dangerous" mode against an
// OpenSSH server whose commands dash reads (the server hands each command
// to dash, as a dash login shell would): a read-only line runs at once as
// the check rebuilt it, and its item shows the line as the model wrote it,
// with the rebuilt one beside it only where the two differ by more than
// quoting; a line that dash reads otherwise than bash waits for the user
// and, refused, leaves no trace on the server.
#include "lib/agent_gate.hpp"
#include "mcp/tool_call.hpp"
#include "sshd/sshd.hpp"
#include "support/agent_fixture.hpp"

#include <filesystem>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConn = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The server runs each command as `dash -c command`; the terminal gets bash.
constexpr const char* kDashCommands =
    "ForceCommand if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /bin/dash -c \"$SSH_ORIGINAL_COMMAND\"; "
    "else exec /bin/bash -l; fi\n";

class AgentRebuiltLineTest : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        std::string why;
        server = test::Sshd::start({.extra_config = kDashCommands}, &why);
        ASSERT_TRUE(server) << why;
        session = open_ssh(*server, kConn, "dash");
        ASSERT_FALSE(session.empty());
        set_mode(copilot::ApprovalMode::Dangerous);
    }
    void TearDown() override {
        if (!session.empty()) call("session_close", nlohmann::json{{"sessionId", session}}.dump());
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
    std::vector<nlohmann::json> events(const std::string& name) {
        std::vector<nlohmann::json> out;
        for (const auto& [n, payload] : services.emitted_copy())
            if (n == name) out.push_back(nlohmann::json::parse(payload));
        return out;
    }

    std::unique_ptr<test::Sshd> server;
    std::string session;
    std::shared_ptr<runtime::StopSignal> abandon = std::make_shared<runtime::StopSignal>();
};

TEST_F(AgentRebuiltLineTest, AReadOnlyLineRunsAtOnceAsRebuilt) {
    const std::string line = "echo $HOME &>/dev/null; echo \"it's\" ~ a\\ \\ b | cat";
    auto outcome = start(line);
    ASSERT_TRUE(wait_until([&] { return outcome->done(); }, 30s));
    EXPECT_FALSE(outcome->result->is_error);
    ASSERT_EQ(outcome->result->content.size(), 1u);
    const std::string home = "/home/" + std::string(test::Sshd::user());
    // The directory note may come between the two while the monitor has
    // not yet reported the terminal's directory.
    const std::string text = std::get<agent::TextContent>(outcome->result->content[0]).text;
    EXPECT_EQ(text.rfind("exit code: 0\n", 0), 0u) << text;
    const std::string output = "\nit's " + home + " a  b\n";
    EXPECT_TRUE(text.size() >= output.size() && text.ends_with(output)) << text;
    EXPECT_TRUE(events("agent-approval").empty());
    auto activity = events("agent-activity");
    ASSERT_FALSE(activity.empty());
    for (const auto& e : activity) {
        EXPECT_EQ(e["item"]["summary"], "dash: " + line);
        EXPECT_FALSE(e["item"].contains("runs"));
    }
}

// find's pattern left bare by the model goes quoted: more than quoting
// differs, so the line that runs stands beside the command.
TEST_F(AgentRebuiltLineTest, ALineThatRunsOtherwiseThanWrittenShowsTheLineThatRuns) {
    auto outcome = start("find /etc/hostname -name *name");
    ASSERT_TRUE(wait_until([&] { return outcome->done(); }, 30s));
    EXPECT_FALSE(outcome->result->is_error);
    auto activity = events("agent-activity");
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity.back()["item"]["summary"], "dash: find /etc/hostname -name *name");
    EXPECT_EQ(activity.back()["item"]["runs"], "find /etc/hostname -name '*name'");
}

TEST_F(AgentRebuiltLineTest, ALineDashReadsOtherwiseWaitsAndRefusedLeavesNoMarker) {
    const std::string marker = "/tmp/qarn-dash-marker-" + Uuid::v4().str();
    std::filesystem::remove(marker);
    auto outcome = start("ls &>/dev/null touch " + marker);
    ASSERT_TRUE(wait_until([&] { return !events("agent-approval").empty(); }, 30s));
    auto request = events("agent-approval").front();
    // The card shows the line as the model wrote it: it will not be rebuilt.
    EXPECT_EQ(request["text"], "ls &>/dev/null touch " + marker);
    app::answer_approval(*copilot, uuid(request["requestId"].get<std::string>()), false);
    ASSERT_TRUE(wait_until([&] { return outcome->done(); }, 30s));
    EXPECT_TRUE(outcome->result->is_error);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace qarn::testing
