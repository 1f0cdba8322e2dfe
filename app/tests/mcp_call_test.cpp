// MCP tool calls through the real approval gate: a call that runs at once,
// one that waits and is approved, refused, left unanswered or abandoned by
// its client, and the events the user interface sees for each. The calls
// wait without a thread: the server keeps answering meanwhile.
#include "lib/agent_gate.hpp"
#include "mcp/tool_call.hpp"
#include "support/mcp_fixture.hpp"
#include "support/test_state.hpp"

using namespace qarn;
using namespace qarn::testing;
using namespace std::chrono_literals;

namespace {

// The result object shared by a refusal and a wait that ran out. Tests splice it into a whole
// reply and compare the text exactly, so key order and spacing count.
constexpr const char* kDenied =
    R"({"content":[{"type":"text","text":"The user denied this action. Do not retry it unless they ask."}],"isError":true})";

// The arguments are spliced in as they are and must already be JSON object text. The default id,
// 7, is the one written into the expected replies.
std::string call_body(const std::string& name, const std::string& args, int id = 7) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + args + "}}";
}

class McpCallTest : public McpFixture {
  protected:
    void SetUp() override {
        McpFixture::SetUp();
        app = test_app_state(tmp.path / "data");
        // With approval set to Ask, run_command and type_in_terminal wait for an answer, while
        // list_sessions still runs at once.
        copilot->change([](app::Settings& s) { s.approval = copilot::ApprovalMode::Ask; });
    }
    // Builds the host on the real approval gate, with the limits from the fixture. The timings are
    // read here, so a test that changes them does so before start().
    app::mcp::McpHost host() override {
        app::AgentHandle h{app, copilot, &services, timings};
        auto built = app::mcp::mcp_host(h);
        built.limits = limits;
        return built;
    }
    // The statuses of one call's activity events, in order.
    std::vector<std::string> statuses(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : services.events("agent-activity"))
            if (e["item"]["id"] == id) out.push_back(e["item"]["status"]);
        return out;
    }
    // Sends a call that must wait and answers its approval request.
    nlohmann::json wait_for_request(std::size_t nth = 1) {
        // The position counts from 1 over all the requests of the test, so a second call's request
        // is number 2. If it never comes, the null value returned below avoids reading past the
        // end.
        EXPECT_TRUE(services.wait_events("agent-approval", nth));
        auto all = services.events("agent-approval");
        return all.size() >= nth ? all[nth - 1] : nlohmann::json();
    }
    std::size_t pending() { return copilot->approvals.lock()->size(); }

    std::shared_ptr<app::AppState> app;
    app::AgentTimings timings;
};

TEST_F(McpCallTest, AReadingToolRunsAtOnceAndReportsItsSteps) {
    start();
    HttpReply reply = exchange(mcp_post(call_body("list_sessions", "{}")));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"[]"}],"isError":false}})");
    // The events are awaited separately, since the reply alone does not show that all three have
    // been recorded.
    ASSERT_TRUE(services.wait_events("agent-activity", 3));
    auto first = services.events("agent-activity")[0]["item"];
    std::string id = first["id"];
    // The id is the prefix mcp- (4 characters) plus 36 more, the length of a UUID in text form.
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.rfind("mcp-", 0), 0u);
    EXPECT_EQ(first["source"], "mcp");
    EXPECT_EQ(first["tool"], "list_sessions");
    EXPECT_EQ(first["output"], nullptr);
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "running", "done"}));
    EXPECT_TRUE(services.events("agent-approval").empty());
}

TEST_F(McpCallTest, AnApprovedCallRunsAndItsFailureIsAResultNotAnHttpError) {
    start();
    // Sending and reading are separate steps on this client because the reply comes only after the
    // approval; a single blocking exchange would leave the test no chance to answer.
    RawHttp client(port);
    ASSERT_TRUE(client.send(mcp_post(call_body("run_command", R"({"command":"uname"})"))));
    auto request = wait_for_request();
    EXPECT_EQ(request["item"]["status"], "pending");
    EXPECT_EQ(request["item"]["tool"], "run_command");
    EXPECT_EQ(pending(), 1u);
    // The server keeps answering while the call waits.
    EXPECT_EQ(exchange(mcp_post(R"({"id":1,"method":"ping"})")).status, 200);

    // An approval is answered by its requestId; the item's id is a different value, used to follow
    // the call's activity events.
    app::answer_approval(*copilot, Uuid::parse(request["requestId"].get<std::string>()).value(), true);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto result = nlohmann::json::parse(reply->body)["result"];
    // Approval only lets the tool run. With no session open it then fails, and that failure
    // travels inside a normal 200 reply, with the activity ending in error rather than denied.
    EXPECT_EQ(result["isError"], true); // no session is open
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_FALSE(result["content"][0]["text"].get<std::string>().empty());
    std::string id = request["item"]["id"];
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"pending", "running", "error"}));
    EXPECT_EQ(pending(), 0u);
}

TEST_F(McpCallTest, ARefusedCallAnswersTheDenialText) {
    start();
    RawHttp client(port);
    ASSERT_TRUE(client.send(mcp_post(call_body("run_command", R"({"command":"rm -rf /tmp/x"})"))));
    auto request = wait_for_request();
    app::answer_approval(*copilot, Uuid::parse(request["requestId"].get<std::string>()).value(), false);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::string(R"({"jsonrpc":"2.0","id":7,"result":)") + kDenied + "}");
    // A refused call goes straight from pending to denied: it never reports running, because the
    // tool is not started.
    EXPECT_EQ(statuses(request["item"]["id"]), (std::vector<std::string>{"pending", "denied"}));
}

TEST_F(McpCallTest, AnUnansweredCallIsDeniedWhenTheWaitEnds) {
    // Nobody answers in this test, so the short wait is what ends the exchange below. The client
    // gets the same denial text as after a refusal, and the request is gone from the gate.
    timings.approval_wait = 300ms;
    start();
    HttpReply reply = exchange(mcp_post(call_body("type_in_terminal", R"({"text":"x"})")));
    EXPECT_EQ(reply.body, std::string(R"({"jsonrpc":"2.0","id":7,"result":)") + kDenied + "}");
    EXPECT_EQ(pending(), 0u);
}

TEST_F(McpCallTest, TwoWaitingCallsAnsweredInReverseOrderEachGetTheirOwnAnswer) {
    start();
    RawHttp first(port), second(port);
    ASSERT_TRUE(first.send(mcp_post(call_body("run_command", R"({"command":"a"})", 1))));
    // The first request is awaited before the second call is sent, so that number 1 surely belongs
    // to the first connection.
    auto request1 = wait_for_request(1);
    ASSERT_TRUE(second.send(mcp_post(call_body("run_command", R"({"command":"b"})", 2))));
    auto request2 = wait_for_request(2);
    // The two calls get opposite answers so that a mix-up would show: the second must read the
    // denial, while the first, approved later, must fail for another reason.
    app::answer_approval(*copilot, Uuid::parse(request2["requestId"].get<std::string>()).value(), false);
    auto reply2 = second.read();
    ASSERT_TRUE(reply2);
    EXPECT_NE(reply2->body.find("denied"), std::string::npos);
    app::answer_approval(*copilot, Uuid::parse(request1["requestId"].get<std::string>()).value(), true);
    auto reply1 = first.read();
    ASSERT_TRUE(reply1);
    EXPECT_EQ(reply1->body.find("denied"), std::string::npos) << reply1->body;
}

TEST_F(McpCallTest, StoppingAChatLeavesAWaitingMcpCallAlone) {
    start();
    RawHttp client(port);
    ASSERT_TRUE(client.send(mcp_post(call_body("run_command", R"({"command":"a"})"))));
    auto request = wait_for_request();
    // A fresh random id stands for a chat that owns no approval here. The waiting call came from
    // an MCP client and must not be swept up with a chat's requests.
    app::deny_chat_approvals(*copilot, Uuid::v4());
    EXPECT_EQ(pending(), 1u);
    // No reply within 200 ms shows that the call is still held; the answer given next must then
    // arrive on this same connection.
    EXPECT_FALSE(client.read(200ms));
    app::answer_approval(*copilot, Uuid::parse(request["requestId"].get<std::string>()).value(), false);
    EXPECT_TRUE(client.read());
}

TEST_F(McpCallTest, AClientThatGoesAwayTakesItsPendingApprovalWithIt) {
    start();
    {
        RawHttp client(port);
        ASSERT_TRUE(client.send(mcp_post(call_body("run_command", R"({"command":"a"})"))));
        wait_for_request();
        EXPECT_EQ(pending(), 1u);
    }
    // Leaving the block destroyed the client and closed its connection. The second event, after
    // pending, is the denial that follows, so waiting for it also orders the check of the empty
    // gate.
    ASSERT_TRUE(services.wait_events("agent-activity", 2));
    auto activity = services.events("agent-activity");
    EXPECT_EQ(activity.back()["item"]["status"], "denied");
    EXPECT_EQ(pending(), 0u);
}

TEST_F(McpCallTest, DisablingWhileARealCallWaitsLetsTheUserStillAnswerIt) {
    start();
    RawHttp client(port);
    ASSERT_TRUE(client.send(mcp_post(call_body("run_command", R"({"command":"a"})"))));
    auto request = wait_for_request();
    copilot->change([](app::Settings& s) { s.mcp_enabled = false; });
    // Applying the changed settings stops the server, yet the connection with a waiting call stays
    // open and its approval stays in the gate, so the later answer can still be delivered.
    app::mcp::apply(host());
    EXPECT_FALSE(running());
    EXPECT_EQ(pending(), 1u);
    app::answer_approval(*copilot, Uuid::parse(request["requestId"].get<std::string>()).value(), false);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::string(R"({"jsonrpc":"2.0","id":7,"result":)") + kDenied + "}");
}

TEST_F(McpCallTest, ABatchRunsItsCallsOneAfterAnother) {
    start();
    RawHttp client(port);
    // The second call needs no approval and would run at once if sent alone, so the absence of its
    // events proves that the batch holds it back.
    ASSERT_TRUE(client.send(mcp_post("[" + call_body("run_command", R"({"command":"a"})", 1) + "," +
                                     call_body("list_sessions", "{}", 2) + "]")));
    auto request = wait_for_request();
    // The second element has not started while the first waits.
    for (const auto& e : services.events("agent-activity"))
        EXPECT_EQ(e["item"]["tool"], "run_command");
    app::answer_approval(*copilot, Uuid::parse(request["requestId"].get<std::string>()).value(), false);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    auto answers = nlohmann::json::parse(reply->body);
    // Both answers come in one array, in the order of the calls. Refusing the first does not
    // cancel the second, which still runs and succeeds.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["result"]["isError"], true);
    EXPECT_EQ(answers[1]["id"], 2);
    EXPECT_EQ(answers[1]["result"]["isError"], false);
}

} // namespace
