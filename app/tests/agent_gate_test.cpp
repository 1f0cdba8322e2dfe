// The approval gate: which calls ask in each mode, the pending approvals,
// the announcements on both routes, agent_approve, stops and time-outs.
#include "support/agent_fixture.hpp"

#include <future>
#include <thread>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;
using chats::ToolItem;
using chats::ToolStatus;
using copilot::ApprovalMode;

// The reporter's view of one call.
struct Reports {
    // Guards items: the reporter appends on the thread that runs the call while the test reads the
    // statuses from its own.
    std::mutex mutex;
    std::vector<ToolItem> items;
    // The function keeps a pointer to this object, so a Reports must outlive the call. The tests
    // declare it before the future, whose destructor waits for the thread.
    app::ItemReporter reporter() {
        return [this](const ToolItem& item) {
            std::lock_guard lock(mutex);
            items.push_back(item);
        };
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(chats::tool_item_json(i)["status"].get<std::string>());
        return out;
    }
};

// The tests start a call on a second thread, wait until its entry shows up in the approvals map,
// and then answer it, deny it, stop it or let it time out from their own thread.
class AgentGateTest : public AgentFixture {
  protected:
    // The request ids waiting in the map, once `n` are there.
    std::vector<Uuid> waiting(std::size_t n) {
        std::vector<Uuid> ids;
        EXPECT_TRUE(wait_until(
            [&] {
                // The lock is taken anew for each try and released in between, so the calling
                // thread can add its entry.
                auto map = copilot->approvals.lock();
                // More than `n` entries pass too. The ids come in the map's order, so ids[0] names
                // a particular call only while a single one waits.
                if (map->size() < n) return false;
                ids.clear();
                for (const auto& [id, entry] : *map)
                    ids.push_back(id);
                return true;
            },
            20s));
        return ids;
    }
    bool map_empty() { return copilot->approvals.lock()->empty(); }
    // execute on its own thread, as a chat turn or an MCP request runs it.
    std::future<agent::ToolResult> start(agent::ToolCall call, Reports& reports,
                                         std::optional<app::ApprovalRoute> route = std::nullopt,
                                         runtime::StopSignal* stop = nullptr) {
        // The handle and the target are settled on the test's thread and copied into the lambda.
        // `reports` and `stop` are not copied, so both must live until the future is done.
        auto h = handle();
        auto where = aim(call, std::nullopt);
        // The async policy matters: a deferred call would start only in get(), and waiting() would
        // never see its entry.
        return std::async(std::launch::async, [h, call, where, &reports, route, stop] {
            auto item = app::new_tool_item(h, call, where, chats::ToolSource::Mcp);
            return app::execute(h, call, where, item, reports.reporter(), route, stop);
        });
    }
};

// Calls the gate directly, without execute. Nobody answers here, so a row that asks comes back
// false after 50 ms, and a row that does not ask comes back true with nothing announced.
TEST_F(AgentGateTest, ModesAgainstRiskLevels) {
    timings->approval_wait = 50ms; // a call that asks is answered by the time-out
    struct Row {
        ApprovalMode mode;
        const char* tool;
        const char* command;
        bool asks;
    };
    // In the dangerous mode the command line decides: "ls -la /var/log" passes, while the
    // redirection in "echo hi > /tmp/x" asks. An unknown tool asks or passes by mode like the
    // others, since the gate does not reject it for being unknown.
    const Row rows[] = {
        {ApprovalMode::Ask, "list_sessions", nullptr, false},
        {ApprovalMode::Ask, "read_screen", nullptr, false},
        {ApprovalMode::Ask, "run_command", "cat /etc/os-release", true},
        {ApprovalMode::Ask, "no_such_tool", nullptr, true},
        {ApprovalMode::Dangerous, "run_command", "ls -la /var/log", false},
        {ApprovalMode::Dangerous, "run_command", "echo hi > /tmp/x", true},
        {ApprovalMode::Dangerous, "type_in_terminal", nullptr, true},
        {ApprovalMode::Auto, "run_command", "rm -rf /tmp/x", false},
        {ApprovalMode::Auto, "no_such_tool", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(copilot::approval_name(row.mode)) + " " + row.tool);
        set_mode(row.mode);
        // Each row counts only its own announcements.
        services.emitted.clear();
        nlohmann::json args = nlohmann::json::object();
        if (row.command) args["command"] = row.command;
        auto call = tool(row.tool, args);
        auto where = aim(call, std::nullopt);
        auto item = app::new_tool_item(handle(), call, where, chats::ToolSource::Mcp);
        bool ran = app::gate(handle(), call, where, item, std::nullopt, nullptr);
        EXPECT_EQ(ran, !row.asks);
        auto emitted = services.emitted_copy();
        EXPECT_EQ(emitted.size(), row.asks ? 1u : 0u);
        if (row.asks && !emitted.empty()) {
            EXPECT_EQ(emitted[0].first, "agent-approval");
            // The ordered parser keeps the keys as they were sent. The plain json type sorts them,
            // which would put "item" before "requestId" whatever the sender did.
            auto payload = nlohmann::ordered_json::parse(emitted[0].second);
            EXPECT_EQ(payload.begin().key(), "requestId");
            EXPECT_EQ(payload["item"]["status"], "pending");
            EXPECT_EQ(payload["item"]["source"], "mcp");
        }
        // A wait that timed out must have removed its entry as well.
        EXPECT_TRUE(map_empty());
    }
}

// The approved call gets past the gate and fails only when it runs, hence "running" before
// "error". The denied one goes from "pending" straight to "denied".
TEST_F(AgentGateTest, ApprovedDeniedAndUnknownTools) {
    set_mode(ApprovalMode::Ask);
    Reports approved, denied;
    auto first = start(tool("no_such_tool", {}, "call-a"), approved);
    auto ids = waiting(1);
    EXPECT_EQ(call("agent_approve", R"({"requestId":")" + ids[0].str() + R"(","approved":true})").json, "null");
    auto r = first.get();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(std::get<agent::TextContent>(r.content.at(0)).text, "agent.unknownTool (tool=no_such_tool)");
    EXPECT_EQ(approved.statuses(), (std::vector<std::string>{"pending", "running", "error"}));
    // Read without the lock, because get() has returned and the thread that appended is finished.
    EXPECT_EQ(approved.items.back().output, "agent.unknownTool (tool=no_such_tool)");

    auto second = start(tool("type_in_terminal", {{"text", "reboot"}}, "call-b"), denied);
    // This relies on the first call's entry being gone once its get() returned; otherwise ids[0]
    // could still be call-a's.
    ids = waiting(1);
    EXPECT_EQ(call("agent_approve", R"({"requestId":")" + ids[0].str() + R"(","approved":false})").json, "null");
    r = second.get();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.id, "call-b");
    EXPECT_EQ(std::get<agent::TextContent>(r.content.at(0)).text, app::kDenialText);
    EXPECT_EQ(denied.statuses(), (std::vector<std::string>{"pending", "denied"}));
    // The denial text goes into the result for the model only; the reported item has no output.
    EXPECT_EQ(denied.items.back().output, std::nullopt);
    EXPECT_TRUE(map_empty());
    // An id that names nothing, and arguments the command refuses.
    EXPECT_EQ(call("agent_approve", R"({"requestId":")" + ids[0].str() + R"(","approved":true})").json, "null");
    // The first is refused because "x" is no id, the second because `approved` is left out. A
    // well-formed id that no longer waits, as above, is answered with null instead.
    EXPECT_FALSE(call("agent_approve", R"({"requestId":"x","approved":true})").ok);
    EXPECT_FALSE(call("agent_approve", R"({"requestId":")" + ids[0].str() + "\"}").ok);
}

// Even a call that never asks is reported as "pending" first. The output is an empty list because
// the test opened no session.
TEST_F(AgentGateTest, ListsRunAtOnceWithoutAnnouncement) {
    set_mode(ApprovalMode::Ask);
    Reports reports;
    auto r = start(tool("list_sessions"), reports).get();
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(reports.statuses(), (std::vector<std::string>{"pending", "running", "done"}));
    EXPECT_EQ(reports.items.back().output, "[]");
    EXPECT_TRUE(services.emitted_copy().empty());
}

TEST_F(AgentGateTest, TwoWaitsAnsweredInReverseOrder) {
    set_mode(ApprovalMode::Ask);
    Reports a, b;
    auto fa = start(tool("no_such_tool", {}, "a"), a);
    waiting(1);
    auto fb = start(tool("no_such_tool", {}, "b"), b);
    waiting(2);
    // Which request is whose: the announcement (made just after the entry) carries the item.
    ASSERT_TRUE(wait_until([&] { return services.emitted_copy().size() == 2; }, 20s));
    // Maps the item's id, which is the call's id ("a" or "b"), to the request id that answers it.
    // The map of approvals alone would not tell the two waits apart.
    std::map<std::string, std::string> request_of;
    for (const auto& [name, payload] : services.emitted_copy()) {
        auto j = nlohmann::json::parse(payload);
        request_of[j["item"]["id"]] = j["requestId"];
    }
    ASSERT_EQ(request_of.size(), 2u);
    // Answering the later call first shows that an answer ends only its own wait: b is denied
    // while a still reads "pending".
    app::answer_approval(*copilot, uuid(request_of["b"]), false);
    EXPECT_EQ(fb.get().content.size(), 1u);
    EXPECT_EQ(b.statuses().back(), "denied");
    EXPECT_EQ(a.statuses().back(), "pending");
    app::answer_approval(*copilot, uuid(request_of["a"]), true);
    fa.get();
    // Approved, a goes on to run and ends in "error" because no such tool exists.
    EXPECT_EQ(a.statuses().back(), "error");
}

TEST_F(AgentGateTest, ALateAnswerAndAModeChangeChangeNothing) {
    set_mode(ApprovalMode::Ask);
    // Long enough to see the entry and switch the mode while the call waits, short enough for the
    // time-out to end the test.
    timings->approval_wait = 300ms;
    Reports reports;
    auto f = start(tool("type_in_terminal"), reports);
    auto ids = waiting(1);
    set_mode(ApprovalMode::Auto); // the waiting call keeps waiting
    auto r = f.get();
    EXPECT_EQ(std::get<agent::TextContent>(r.content.at(0)).text, app::kDenialText);
    EXPECT_EQ(reports.statuses(), (std::vector<std::string>{"pending", "denied"}));
    EXPECT_TRUE(map_empty());
    // The entry is gone by now, so this approval finds nothing to answer and must not add a third
    // status.
    app::answer_approval(*copilot, ids[0], true);
    EXPECT_EQ(reports.statuses().size(), 2u);
}

TEST_F(AgentGateTest, ChatRouteStopAndDeletion) {
    set_mode(ApprovalMode::Ask);
    auto ch = std::make_shared<FakeChannel>();
    Uuid chat = Uuid::v4(), other = Uuid::v4();
    Reports chat_reports, mcp_reports, stopped_reports;
    // With a route, the request is announced on the chat's channel as an "approval" event whose
    // toolId is the call's id. The call started next has no route and stands for one from MCP.
    auto in_chat = start(tool("no_such_tool", {}, "in-chat"), chat_reports, app::ApprovalRoute{ch, chat});
    waiting(1);
    auto from_mcp = start(tool("no_such_tool", {}, "from-mcp"), mcp_reports);
    waiting(2);
    // The entry is in the map before the announcement goes out, so waiting() alone does not prove
    // that the event has arrived.
    ASSERT_TRUE(wait_until([&] { return ch->jsons().size() == 1; }, 20s));
    auto event = nlohmann::ordered_json::parse(ch->jsons()[0]);
    EXPECT_EQ(event.begin().key(), "type");
    EXPECT_EQ(event["type"], "approval");
    EXPECT_EQ(event["toolId"], "in-chat");
    // The entry remembers its chat, which is how deny_chat_approvals can pick out the waits of one
    // chat and leave the rest.
    EXPECT_EQ(copilot->approvals.lock()->at(uuid(event["requestId"])).chat, chat);

    app::deny_chat_approvals(*copilot, other); // another chat: nothing changes
    EXPECT_EQ(copilot->approvals.lock()->size(), 2u);
    app::deny_chat_approvals(*copilot, chat);
    EXPECT_EQ(in_chat.get().content.size(), 1u);
    EXPECT_EQ(chat_reports.statuses(), (std::vector<std::string>{"pending", "denied"}));
    EXPECT_EQ(copilot->approvals.lock()->size(), 1u); // the MCP call still waits

    // An MCP request whose client went away: its own stop ends the wait.
    runtime::StopSignal gone;
    auto abandoned = start(tool("type_in_terminal", {}, "abandoned"), stopped_reports, std::nullopt, &gone);
    // Two entries again: the MCP call from before and the abandoned one. Raising the signal
    // earlier could end the call before it had begun to wait.
    waiting(2);
    gone.raise();
    EXPECT_EQ(std::get<agent::TextContent>(abandoned.get().content.at(0)).text, app::kDenialText);
    EXPECT_EQ(stopped_reports.statuses(), (std::vector<std::string>{"pending", "denied"}));
    EXPECT_EQ(copilot->approvals.lock()->size(), 1u);
    // One entry is left, so [0] is the MCP call's. Without this answer the get() below would block
    // until the approval time-out.
    app::answer_approval(*copilot, waiting(1)[0], false);
    from_mcp.get();
    EXPECT_EQ(mcp_reports.statuses(), (std::vector<std::string>{"pending", "denied"}));
}

} // namespace
} // namespace qarn::testing
