// The MCP server through the settings commands: saving the switch or the
// port applies it before the answer, other changes leave the server alone,
// a failed bind is not retried by saving the same settings, and a new
// token applies from the next request without a restart.
#include "lib/copilot_state.hpp"
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

// The id makes this a request and not a notification, so an admitted ping has an answer for ping()
// to read.
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class McpCommandsTest : public CommandFixture {
  protected:
    void SetUp() override {
        CommandFixture::SetUp();
        copilot = CopilotState::open(tmp.path / "data");
        states->manage(copilot);
        port = test::free_loopback_port();
        // Port 0 would let the system pick any port, and ping() would then not know where to
        // connect.
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // No server may outlive the fixture's services.
        auto stop = std::exchange(lock(copilot->mcp_state)->stop, std::nullopt);
        // The lock was a temporary of the statement above, so it is already released when the stop
        // function runs. An empty stop means there is nothing to shut down.
        if (stop) (*stop)();
    }
    // All other settings are fixed, so two saves differ only in these three arguments. The
    // approval goes into the JSON unescaped and has to be a plain word.
    std::string input(bool enabled, std::uint16_t p, const char* approval = "ask") {
        return std::string(
                   R"({"settings":{"provider":"anthropic","models":{"anthropic":"a","openai":"o","ollama":"l"},)"
                   R"("openaiBaseUrl":"http://127.0.0.1:1/v1","ollamaBaseUrl":"http://127.0.0.1:2/v1",)"
                   R"("approval":")") +
               approval + R"(","mcpEnabled":)" + (enabled ? "true" : "false") + R"(,"mcpPort":)" + std::to_string(p) +
               "}}";
    }
    // Counts from the start of the test, so the expected numbers add up from save to save.
    std::size_t statuses() {
        std::size_t n = 0;
        for (const auto& [name, payload] : services.emitted)
            n += name == "mcp-status";
        return n;
    }
    // Gives the HTTP status, 0 if nothing accepts the connection, or -1 if it opens but no reply
    // can be read.
    int ping(const std::string& token) {
        RawHttp client(port);
        if (!client.connected()) return 0;
        client.send(
            http_request("POST", "/mcp", {"Content-Type: application/json", "Authorization: Bearer " + token}, kPing));
        auto reply = client.read();
        return reply ? reply->status : -1;
    }

    std::shared_ptr<CopilotState> copilot;
    std::uint16_t port = 0;
};

TEST_F(McpCommandsTest, TheSwitchAndThePortApplyBeforeTheAnswerOtherChangesLeaveTheServerAlone) {
    auto started = ok_json("copilot_save_settings", input(true, port));
    EXPECT_EQ(started["mcp"]["running"], true);
    EXPECT_EQ(started["mcp"]["error"], nullptr);
    EXPECT_EQ(statuses(), 1u);
    const std::string token = started["mcp"]["token"];
    EXPECT_EQ(ping(token), 200);

    // Only the approval differs from the save before; the count staying at 1 shows that the server
    // was not started anew.
    auto mode_only = ok_json("copilot_save_settings", input(true, port, "auto"));
    EXPECT_EQ(mode_only["mcp"]["running"], true);
    EXPECT_EQ(statuses(), 1u);

    auto renewed = ok_json("mcp_regenerate_token", "{}");
    const std::string fresh = renewed["mcp"]["token"];
    EXPECT_EQ(renewed["mcp"]["running"], true);
    EXPECT_EQ(statuses(), 1u);
    EXPECT_EQ(ping(token), 401);
    EXPECT_EQ(ping(fresh), 200);

    auto stopped = ok_json("copilot_save_settings", input(false, port, "auto"));
    EXPECT_EQ(stopped["mcp"]["running"], false);
    EXPECT_EQ(statuses(), 2u);
    EXPECT_EQ(ping(fresh), 0);
}

TEST_F(McpCommandsTest, AFailedBindStaysUntilTheSwitchOrThePortChanges) {
    int holder = hold_port(port);
    ASSERT_GE(holder, 0);

    auto failed = ok_json("copilot_save_settings", input(true, port));
    EXPECT_EQ(failed["mcp"]["running"], false);
    EXPECT_EQ(failed["mcp"]["error"][0]["code"], "mcp.bind");
    EXPECT_EQ(failed["mcp"]["error"][0]["params"]["port"], std::to_string(port));
    ::close(holder);

    // The port is free again by now, so a new attempt would succeed. The same error coming back,
    // with the count still at 1, shows that none was made.
    auto again = ok_json("copilot_save_settings", input(true, port));
    EXPECT_EQ(again["mcp"]["running"], false);
    EXPECT_EQ(again["mcp"]["error"][0]["code"], "mcp.bind");
    EXPECT_EQ(statuses(), 1u);

    ok_json("copilot_save_settings", input(false, port));
    auto restarted = ok_json("copilot_save_settings", input(true, port));
    EXPECT_EQ(restarted["mcp"]["running"], true);
    EXPECT_EQ(restarted["mcp"]["error"], nullptr);
    // One event each for the failed start, the switch going off and the start that worked; the
    // unchanged save added none.
    EXPECT_EQ(statuses(), 3u);
}

} // namespace
