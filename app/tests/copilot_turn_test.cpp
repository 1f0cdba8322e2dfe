// Whole chat turns through copilot_send against the fake provider, which
// answers each request from the tool results it is sent, with real SSH
// sessions from the sshd fixture: the events on the turn's channel, the
// approvals, stops, refusals, and the chat file afterwards.
#include "fake_provider/fake_provider.hpp"
#include "lib/copilot_host.hpp"
#include "lib/copilot_provider.hpp"
#include "lib/payload.hpp"
#include "sshd/suite_sshd.hpp"
#include "support/silent_listener.hpp"
#include "support/agent_fixture.hpp"

#include <algorithm>
#include <string_view>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;
// Not `json`: in a unity unit beside files that use qarn::json, that name is ambiguous.
using OJson = nlohmann::ordered_json;

// The one id shared by the saved connection, the ssh_open arguments and the expected
// "agent-open-connection" payload. They must agree, or the opened tab is not the one the model
// asked for.
constexpr const char* kConn = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The request's last message, when it carries a tool result: its call id,
// text and error flag.
struct LastResult {
    std::string id, text;
    bool is_error = false;
};
// Looks at the last message alone and returns its first tool result. A request that ends in the
// user's question gives nullopt, which is how the responders below recognise the first round of a
// turn. A missing is_error counts as false.
std::optional<LastResult> last_result(const RecordedRequest& rec) {
    auto body = OJson::parse(rec.body);
    const auto& last = body["messages"].back();
    for (const auto& part : last["content"])
        if (part["type"] == "tool_result")
            return LastResult{part["tool_use_id"], part["content"][0].value("text", ""), part.value("is_error", false)};
    return std::nullopt;
}

ScriptedReply reply_of(const std::string& stream) {
    ScriptedReply r;
    r.chunks = realistic_chunks(stream);
    return r;
}

// A turn needs two sides at work: the fake provider plays the model, and the test's thread pumps
// the services' queue, which is where replies arrive and where approvals are given. Events gather
// in a FakeChannel, and the static helpers below read them back at any moment, during a turn or
// after it.
class CopilotTurnTest : public test::SuiteSshd<CopilotTurnTest, AgentFixture> {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        provider = std::make_unique<FakeProvider>();
        copilot->change([&](copilot::Settings& s) { s.anthropic_base_url = provider->url(); });
        auto options = std::make_shared<app::ProviderTestOptions>();
        options->stream.timeouts.read = 30s;
        states->manage(options);
        // The vault must be open before the key can be stored. Without the key a turn ends in an
        // error event before any request, as FailuresAtTheStartAndOfTheRun shows with a locked
        // vault.
        put_vault(VaultState::Unlocked);
        set_secret(app::kAnthropicKeyId, "sk-test");
    }
    void TearDown() override {
        for (const auto& id : m_opened)
            call("session_close", OJson{{"sessionId", id}}.dump());
        provider.reset();
    }

    // copilot_send in flight; its reply lands in the returned recorder
    // while the test pumps the GUI queue.
    ReplyRecorder send(std::optional<std::string> chat, const std::string& text, std::optional<std::string> session,
                       const std::shared_ptr<FakeChannel>& ch, const char* lang = "en") {
        OJson args = OJson::object();
        // An absent chat or session is sent as an explicit null. A null chatId starts a new chat,
        // whose id then comes in the "chat" event and in the reply; a null sessionId means that no
        // tab is focused.
        args["chatId"] = chat ? OJson(*chat) : OJson(nullptr);
        args["text"] = text;
        args["sessionId"] = session ? OJson(*session) : OJson(nullptr);
        args["lang"] = lang;
        args["onEvent"] = services.add_channel(ch);
        ReplyRecorder rec;
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions that
        // return void. The same holds for open_lab.
        EXPECT_TRUE(dispatcher->handle_invoke(services, "copilot_send", args.dump(), rec.reply()));
        return rec;
    }
    // Parses everything received so far on each call, so the result is a snapshot: conditions that
    // poll must call it again.
    static std::vector<OJson> events(const FakeChannel& ch) {
        std::vector<OJson> out;
        for (const auto& text : ch.jsons())
            out.push_back(OJson::parse(text));
        return out;
    }
    static bool has_done(const FakeChannel& ch) {
        auto all = events(ch);
        return !all.empty() && all.back()["type"] == "done";
    }
    // Reduces the stream to names that can be compared. A tool event becomes "tool:name:status",
    // and neighbouring text events become one, since how the stream is cut decides how many pieces
    // arrive: text, text, tool reads as text, tool.
    static std::vector<std::string> types(const FakeChannel& ch) {
        std::vector<std::string> out;
        for (const auto& e : events(ch)) {
            std::string t = e["type"];
            if (t == "tool")
                t += ":" + e["item"]["tool"].get<std::string>() + ":" + e["item"]["status"].get<std::string>();
            if (!out.empty() && t == "text" && out.back() == "text") continue; // pieces as they fall
            out.push_back(t);
        }
        return out;
    }
    // The request ids announced on the channel so far, in order.
    static std::vector<std::string> approvals(const FakeChannel& ch) {
        std::vector<std::string> out;
        for (const auto& e : events(ch))
            if (e["type"] == "approval") out.push_back(e["requestId"]);
        return out;
    }
    void approve(const std::string& request, bool yes) {
        EXPECT_EQ(call("agent_approve", OJson{{"requestId", request}, {"approved", yes}}.dump()).json, "null");
    }
    // Reads the file from disk, not the state in memory, so the assertions cover what a later
    // start of the program would find.
    OJson chat_file(const std::string& id) {
        return OJson::parse(slurp(tmp.path / "data" / "copilot-chats" / (id + ".json")));
    }
    // Opens the saved connection as the front end does on "agent-open-connection".
    void open_for_agent(ReplyRecorder& rec, const std::shared_ptr<FakeChannel>& ch) {
        // The password is dumped as JSON, quotes included, so any character in it survives the
        // splice into the raw argument string.
        std::string args = std::string(R"({"connectionId":")") + kConn + R"(","secret":)" +
                           OJson(test::Sshd::password()).dump() +
                           R"(,"remember":false,"cols":80,"rows":24,"onEvent":")" + services.add_channel(ch) + "\"}";
        EXPECT_TRUE(dispatcher->handle_invoke(services, "ssh_open", args, rec.reply()));
    }
    void add_lab() {
        // The name "lab" returns in the tool summaries and in the system prompt, so a change here
        // has to be followed in those expectations.
        Connection c = make_connection(kConn, "lab");
        c.host = "127.0.0.1";
        c.port = s_server->port();
        c.username = test::Sshd::user();
        add_connection(c);
    }

    // The saved connection "lab" opened as a tab; its session id ("" after a failed assertion).
    std::string open_lab() {
        add_lab();
        ReplyRecorder opened;
        auto session_ch = std::make_shared<FakeChannel>();
        // Kept for the life of the fixture, because the session goes on after this function
        // returns.
        m_session_channels.push_back(session_ch);
        open_for_agent(opened, session_ch);
        EXPECT_TRUE(services.pump_until([&] { return opened.only().has_value(); }));
        // The check on only() comes first, so a missing answer is reported as "no answer" and is
        // not dereferenced. Callers must test for the empty id and stop.
        if (!opened.only() || !opened.only()->ok) {
            ADD_FAILURE() << (opened.only() ? opened.only()->json : "no answer");
            return "";
        }
        std::string sid = OJson::parse(opened.only()->json);
        // Recorded so that TearDown closes the session, whatever the rest of the test does.
        m_opened.push_back(sid);
        return sid;
    }

    std::unique_ptr<FakeProvider> provider;
    std::vector<std::string> m_opened;
    std::vector<std::shared_ptr<FakeChannel>> m_session_channels;
};

// `uname -a`'s answer: its exit code, then (while the monitor has not yet
// reported the terminal's directory) the note that it ran in the login
// directory, then the output.
static bool ran_on_linux(std::string_view text) {
    // For example "exit code: 0\n(a note)\nLinux lab" loses its head, then the line in brackets,
    // and what is left starts with "Linux". Any other exit code fails at once.
    constexpr std::string_view head = "exit code: 0\n";
    if (text.substr(0, head.size()) != head) return false;
    text.remove_prefix(head.size());
    // When the note has no line break, find returns npos and the +1 wraps to 0, so nothing is
    // removed. The text then still starts with the bracket and the function answers false, with no
    // out-of-range removal.
    if (!text.empty() && text.front() == '(') text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
    return text.substr(0, 5) == "Linux";
}

TEST_F(CopilotTurnTest, ListOpenRunDeniedOnceThenApprovedAndAnswered) {
    set_mode(copilot::ApprovalMode::Ask);
    add_lab();
    auto metas = state->metas;
    // The model's part is a small state machine: the id of the last tool result tells which step
    // comes next. No result leads to t1, t1 to t2 and so on up to t5, whose result gets the
    // closing answer. That makes six requests in all. metas is captured by value, so the callback
    // does not reach into the fixture.
    provider->respond([metas](const RecordedRequest& rec) {
        auto result = last_result(rec);
        if (!result) return reply_of(anthropic_stream({"Let me look."}, {{"t1", "list_connections", "{}"}}));
        if (result->id == "t1") {
            auto rows = OJson::parse(result->text);
            // The id comes from the tool's own output, so the chain goes on only if
            // list_connections really returned the saved connection. The step after t3 uses
            // list_sessions in the same way.
            return reply_of(anthropic_stream(
                {}, {{"t2", "open_connection", OJson{{"connection_id", rows[0]["connection_id"]}}.dump()}}));
        }
        if (result->id == "t2") {
            // The tab opens meanwhile, as the user watches.
            wait_until([&] { return !metas->lock()->empty(); }, 30s);
            // Asked only after the wait above: the next step reads rows[0], which needs the tab to
            // be open already. The wait holds back the provider's answer while the test's thread
            // keeps pumping to open that tab.
            return reply_of(anthropic_stream({}, {{"t3", "list_sessions", "{}"}}));
        }
        if (result->id == "t3") {
            auto rows = OJson::parse(result->text);
            return reply_of(anthropic_stream(
                {},
                {{"t4", "run_command", OJson{{"command", "uname -a"}, {"session_id", rows[0]["session_id"]}}.dump()}}));
        }
        // The second try leaves out session_id. It must still run on lab, the one session open.
        if (result->id == "t4")
            return reply_of(
                anthropic_stream({"Denied; ", "asking again."}, {{"t5", "run_command", R"({"command":"uname -a"})"}}));
        std::string verdict = ran_on_linux(result->text) ? "Linux." : "something else.";
        return reply_of(anthropic_stream({"It runs ", verdict}));
    });

    auto ch = std::make_shared<FakeChannel>();
    auto session_ch = std::make_shared<FakeChannel>();
    ReplyRecorder opened;
    // The pump's condition runs many times and sees the whole list of emitted events each time, so
    // without this flag the same event would open the connection again and again.
    bool open_started = false;
    std::size_t answered = 0;
    const bool answers[] = {true, false, true}; // open_connection, the first and the second run_command
    ReplyRecorder rec = send(std::nullopt, "What OS does lab run?", std::nullopt, ch, "pt");
    // The condition also plays the user: it opens the tab when asked to and answers the approvals
    // as they come. It ends when both the turn and ssh_open have replied, in either order.
    ASSERT_TRUE(services.pump_until(
        [&] {
            if (!open_started)
                for (const auto& [name, payload] : services.emitted_copy())
                    if (name == "agent-open-connection") {
                        EXPECT_EQ(payload, std::string(R"({"connectionId":")") + kConn + "\"}");
                        open_for_agent(opened, session_ch);
                        open_started = true;
                    }
            // The list of approvals only grows, and answered is the index of the first one still
            // open. The bound on answers keeps an unexpected fourth request from reading past the
            // array; it would stay unanswered and the pump would time out.
            auto asked = approvals(*ch);
            while (answered < asked.size() && answered < std::size(answers)) {
                approve(asked[answered], answers[answered]);
                ++answered;
            }
            return rec.only().has_value() && opened.only().has_value();
        },
        90s));
    ASSERT_TRUE(rec.only()->ok) << rec.only()->json;
    ASSERT_TRUE(opened.only()->ok) << opened.only()->json;
    m_opened.push_back(OJson::parse(opened.only()->json));
    std::string chat_id = OJson::parse(rec.only()->json);
    EXPECT_EQ(answered, 3u);

    // The two listing tools run without an approval even in Ask mode. An approval falls between
    // pending and the next status, and the denied command goes straight from pending to denied
    // without a running event. "Denied; " and "asking again." are two pieces but one text entry.
    EXPECT_EQ(types(*ch), (std::vector<std::string>{"chat",
                                                    "text",
                                                    "tool:list_connections:pending",
                                                    "tool:list_connections:running",
                                                    "tool:list_connections:done",
                                                    "tool:open_connection:pending",
                                                    "approval",
                                                    "tool:open_connection:running",
                                                    "tool:open_connection:done",
                                                    "tool:list_sessions:pending",
                                                    "tool:list_sessions:running",
                                                    "tool:list_sessions:done",
                                                    "tool:run_command:pending",
                                                    "approval",
                                                    "tool:run_command:denied",
                                                    "text",
                                                    "tool:run_command:pending",
                                                    "approval",
                                                    "tool:run_command:running",
                                                    "tool:run_command:done",
                                                    "text",
                                                    "done"}));
    auto all = events(*ch);
    // Compared as dumped text, so the order of the keys counts as well: type, id, title. The title
    // is the question itself, which has a single line.
    EXPECT_EQ(all[0].dump(), OJson({{"type", "chat"}, {"id", chat_id}, {"title", "What OS does lab run?"}}).dump());

    auto requests = provider->requests();
    // Five rounds that each call one tool, then the round that gives the answer.
    ASSERT_EQ(requests.size(), 6u);
    auto first = OJson::parse(requests[0].body);
    std::string system = first["system"];
    EXPECT_NE(system.find("\nNo session tab is focused; use list_sessions or list_connections when you need one.\n"),
              std::string::npos);
    // 33 is the length of the expected line, so this checks that the prompt ends with it and that
    // no line break follows. Change both together.
    EXPECT_EQ(system.substr(system.size() - 33), "- Answer in Brazilian Portuguese.");
    // The number of tools offered to the model; adding or removing a tool changes it.
    EXPECT_EQ(first["tools"].size(), 11u);
    EXPECT_EQ(requests[0].headers["x-api-key"], "sk-test");

    OJson file = chat_file(chat_id);
    std::vector<std::string> kinds;
    for (const auto& item : file["items"])
        kinds.push_back(item["kind"].get<std::string>() +
                        (item["kind"] == "tool"
                             ? ":" + item["tool"].get<std::string>() + ":" + item["status"].get<std::string>()
                             : ""));
    // The events show each status a tool passes through; the file holds one item per call with its
    // last status. Replies that carry no text add no assistant item, which is why four tool items
    // stand in a row.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"user", "assistant", "tool:list_connections:done", "tool:open_connection:done",
                                        "tool:list_sessions:done", "tool:run_command:denied", "assistant",
                                        "tool:run_command:done", "assistant"}));
    EXPECT_EQ(file["items"][1]["text"], "Let me look.");
    EXPECT_EQ(file["items"][6]["text"], "Denied; asking again.");
    EXPECT_EQ(file["items"][8]["text"], "It runs Linux.");
    EXPECT_EQ(file["items"][3]["summary"], "lab");
    // A line shows as the model wrote it; the rebuilt line differs by no
    // more than quoting, so nothing stands beside it.
    EXPECT_EQ(file["items"][5]["summary"], "lab: uname -a");
    EXPECT_FALSE(file["items"][5].contains("runs"));
    // A denied command has no output, so the field is null and not an empty string.
    EXPECT_EQ(file["items"][5]["output"], nullptr);
    EXPECT_TRUE(ran_on_linux(file["items"][7]["output"].get<std::string>()));
    EXPECT_EQ(file["items"][7]["source"], "copilot");
    // The chat was started with no focused session, and opening lab during the turn does not tie
    // the chat to it afterwards.
    EXPECT_EQ(file["connection"], nullptr);
    // The conversation: the question, five rounds of tool use, the answer.
    ASSERT_EQ(file["messages"].size(), 12u);
    // Message 0 is the question. Round k puts its call at 2k-1 and the result at 2k, so the denied
    // t4 has its result at 8, marked as an error. The answer follows the fifth round at 11, which
    // makes 12 messages.
    EXPECT_EQ(file["messages"][0]["content"][0]["text"], "What OS does lab run?");
    EXPECT_EQ(file["messages"][8]["content"][0]["is_error"], true);
    EXPECT_EQ(file["messages"][11]["content"][0]["text"], "It runs Linux.");
    // A finished turn must leave nothing behind: a leftover stop entry could make the chat look
    // busy, and a leftover approval could never be answered.
    EXPECT_TRUE(copilot->stops.lock()->empty());
    EXPECT_TRUE(copilot->approvals.lock()->empty());
    EXPECT_EQ(copilot->focused.lock()->has_value(), false);
}

// This provider numbers the calls of every reply from "call_0", as some
// local servers do; an id is only promised unique within one reply. Each
// call keeps its own entry, in both turns and within one, the results answer
// the model's ids, and the approval names the entry.
TEST_F(CopilotTurnTest, CallIdsThatRepeatKeepEveryEntry) {
    set_mode(copilot::ApprovalMode::Ask);
    // Scripted replies are used up in order, one per request: these three serve the first turn,
    // the two scripted further down serve the second.
    provider->script(reply_of(anthropic_stream({}, {{"call_0", "list_connections", "{}"}})));
    provider->script(reply_of(anthropic_stream({}, {{"call_0", "list_sessions", "{}"}})));
    provider->script(reply_of(anthropic_stream({"Nothing open."})));
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder first = send(std::nullopt, "what is there?", std::nullopt, ch);
    ASSERT_TRUE(services.pump_until([&] { return first.only().has_value(); }));
    ASSERT_TRUE(first.only()->ok) << first.only()->json;
    std::string chat_id = OJson::parse(first.only()->json);

    provider->script(reply_of(anthropic_stream({}, {{"call_0", "type_in_terminal", R"({"text":"rm -rf /tmp/x"})"}})));
    provider->script(reply_of(anthropic_stream({"Not typed."})));
    auto ch2 = std::make_shared<FakeChannel>();
    ReplyRecorder second = send(chat_id, "clean up", std::nullopt, ch2);
    ASSERT_TRUE(services.pump_until([&] {
        // Answers only once the request has been announced and the registry holds it, so the
        // decision finds a wait to end. The event stays on the channel after that, so its presence
        // alone would not stop a second approve.
        if (auto asked = approvals(*ch2); asked.size() == 1 && copilot->approvals.lock()->size() == 1)
            approve(asked[0], false);
        return second.only().has_value();
    }));
    ASSERT_TRUE(second.only()->ok) << second.only()->json;

    std::vector<std::string> ids;
    for (const auto& e : events(*ch))
        if (e["type"] == "tool") ids.push_back(e["item"]["id"]);
    for (const auto& e : events(*ch2))
        if (e["type"] == "tool" || e["type"] == "approval")
            ids.push_back(e["type"] == "tool" ? e["item"]["id"] : e["toolId"]);
    // Three events for each call: pending, running and done for the two listings, and pending,
    // approval and denied for the typing. The ids count turns within the chat and calls within the
    // turn, so they stay distinct although the model sent "call_0" each time.
    EXPECT_EQ(ids, (std::vector<std::string>{"turn-1-call-1", "turn-1-call-1", "turn-1-call-1", "turn-1-call-2",
                                             "turn-1-call-2", "turn-1-call-2", "turn-2-call-1", "turn-2-call-1",
                                             "turn-2-call-1"}));

    std::vector<std::string> entries;
    const OJson file = chat_file(chat_id);
    for (const auto& item : file["items"])
        entries.push_back(item["kind"] == "tool" ? item["id"].get<std::string>() + ":" +
                                                       item["tool"].get<std::string>() + ":" +
                                                       item["status"].get<std::string>()
                                                 : item["kind"].get<std::string>());
    EXPECT_EQ(entries, (std::vector<std::string>{"user", "turn-1-call-1:list_connections:done",
                                                 "turn-1-call-2:list_sessions:done", "assistant", "user",
                                                 "turn-2-call-1:type_in_terminal:denied", "assistant"}));
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 5u);
    // Requests 0 and 3 open their turns and end in the user's question. The other three carry a
    // tool result, which must go back under the model's own id, not under the entry's id.
    for (std::size_t i : {1u, 2u, 4u}) {
        auto result = last_result(requests[i]);
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(result->id, "call_0") << i;
    }
    EXPECT_TRUE(last_result(requests[4])->is_error);
}

TEST_F(CopilotTurnTest, StopMidStreamAndASecondSendIsRefused) {
    ScriptedReply stalled;
    // The stream opens, sends one piece of text and then hangs, so the turn can end only from
    // outside.
    stalled.chunks = {
        sse(R"({"type":"message_start","message":{}})"),
        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Thinking about "}})")};
    stalled.end = ScriptedReply::End::Stall;
    provider->script(stalled);
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "long question", std::nullopt, ch);
    // Two entries are "chat" and "text": the partial answer has arrived before the stop, which the
    // saved text below relies on.
    ASSERT_TRUE(services.pump_until([&] { return types(*ch).size() >= 2; }));
    std::string chat_id = events(*ch)[0]["id"];

    auto second_ch = std::make_shared<FakeChannel>();
    ReplyRecorder second = send(chat_id, "again", std::nullopt, second_ch);
    // The first turn is still stalled here, so the refusal comes from a second turn on the same
    // chat. It must arrive as the command's error, with nothing on the new channel.
    ASSERT_TRUE(services.pump_until([&] { return second.only().has_value(); }));
    EXPECT_EQ(second.only()->json, R"({"parts":[{"code":"chat.busy","params":{}}]})");
    EXPECT_TRUE(second_ch->jsons().empty());

    EXPECT_EQ(call("copilot_stop", OJson{{"chatId", chat_id}}.dump()).json, "null");
    ASSERT_TRUE(services.pump_until([&] { return rec.only().has_value(); }));
    // A stopped turn is no failure: the command still answers with the chat's id and the channel
    // still gets "done".
    EXPECT_EQ(rec.only()->json, "\"" + chat_id + "\"");
    EXPECT_EQ(types(*ch), (std::vector<std::string>{"chat", "text", "done"}));
    OJson file = chat_file(chat_id);
    ASSERT_EQ(file["items"].size(), 2u);
    // What the user saw of the answer is kept among the items, but not among the messages, so the
    // model is not sent its own half sentence in the next turn.
    EXPECT_EQ(file["items"][1]["text"], "Thinking about ");
    ASSERT_EQ(file["messages"].size(), 1u); // as sent in the request that was streaming
    EXPECT_TRUE(copilot->stops.lock()->empty());

    // The chat goes on: its next turn sends the stored conversation.
    provider->script(reply_of(anthropic_stream({"Sure."})));
    auto third_ch = std::make_shared<FakeChannel>();
    ReplyRecorder third = send(chat_id, "short one", std::nullopt, third_ch);
    ASSERT_TRUE(services.pump_until([&] { return third.only().has_value(); }));
    // No "chat" event this time: it announces a new chat, and this one already has its id.
    EXPECT_EQ(types(*third_ch), (std::vector<std::string>{"text", "done"}));
    auto body = OJson::parse(provider->requests().back().body);
    ASSERT_EQ(body["messages"].size(), 2u); // the two user messages, in one role run of the provider's form
    // The first question, the partial answer, the second question and the full answer.
    EXPECT_EQ(chat_file(chat_id)["items"].size(), 4u);
}

// In the "dangerous" mode a chat's command that only reads runs at once and
// one that sends elsewhere, disguised as a read, waits: the same gate as an
// MCP call's. The disguise is curl's one-slash URL, which would open a raw
// connection to a local port.
TEST_F(CopilotTurnTest, DangerousModeRunsReadsAndHoldsADisguisedLine) {
    set_mode(copilot::ApprovalMode::Dangerous);
    std::string sid = open_lab();
    ASSERT_FALSE(sid.empty());
    // Stands where the disguised command would connect, so an attempt to reach the port is
    // noticed.
    SilentListener catcher;
    ASSERT_NE(catcher.port(), 0);
    const std::string disguised = "curl -s gopher:/127.0.0.1:" + std::to_string(catcher.port()) + "/_FLUSHALL";
    provider->respond([disguised](const RecordedRequest& rec) {
        auto result = last_result(rec);
        if (!result) return reply_of(anthropic_stream({}, {{"t1", "run_command", R"({"command":"uname -s"})"}}));
        if (result->id == "t1")
            return reply_of(anthropic_stream({}, {{"t2", "run_command", OJson{{"command", disguised}}.dump()}}));
        // A denied call comes back to the model as an error result, so the text tells which way
        // the gate went.
        return reply_of(anthropic_stream({result->is_error ? "Refused." : "It ran."}));
    });
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "check the cache", sid, ch);
    bool denied = false;
    ASSERT_TRUE(services.pump_until(
        [&] {
            // The approval stays on the channel after it is answered, so its count remains 1; the
            // flag keeps the next pass from answering it again.
            if (auto asked = approvals(*ch); !denied && asked.size() == 1) {
                approve(asked[0], false);
                denied = true;
            }
            return rec.only().has_value();
        },
        60s));
    ASSERT_TRUE(rec.only()->ok) << rec.only()->json;
    // The first command goes from pending to running with no approval between them, and the second
    // stops at one. Both are run_command in the same mode, so the gate decides by the command
    // line.
    EXPECT_EQ(types(*ch), (std::vector<std::string>{"chat", "tool:run_command:pending", "tool:run_command:running",
                                                    "tool:run_command:done", "tool:run_command:pending", "approval",
                                                    "tool:run_command:denied", "text", "done"}));
    EXPECT_EQ(approvals(*ch).size(), 1u);
    EXPECT_FALSE(catcher.reached());
}

TEST_F(CopilotTurnTest, StopDuringAnApprovalDeniesTheItem) {
    set_mode(copilot::ApprovalMode::Ask);
    provider->script(reply_of(anthropic_stream({}, {{"t1", "type_in_terminal", R"({"text":"reboot"})"}})));
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "reboot it", std::nullopt, ch);
    // The stop must come while the request is waiting, so the test holds until the approval is on
    // the channel and leaves it unanswered.
    ASSERT_TRUE(services.pump_until([&] { return !approvals(*ch).empty(); }));
    std::string chat_id = events(*ch)[0]["id"];
    EXPECT_EQ(copilot->approvals.lock()->size(), 1u);
    EXPECT_EQ(call("copilot_stop", OJson{{"chatId", chat_id}}.dump()).json, "null");
    ASSERT_TRUE(services.pump_until([&] { return rec.only().has_value(); }));
    // Stopping counts as a refusal: the item ends as denied instead of staying pending, and the
    // turn still closes with "done".
    EXPECT_EQ(types(*ch), (std::vector<std::string>{"chat", "tool:type_in_terminal:pending", "approval",
                                                    "tool:type_in_terminal:denied", "done"}));
    EXPECT_TRUE(copilot->approvals.lock()->empty());
    EXPECT_EQ(chat_file(chat_id)["items"][1]["status"], "denied");
    // The denial is not reported to the model; a stopped turn makes no further request.
    EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(CopilotTurnTest, StopWhileACommandRunsEndsItOnTheServer) {
    set_mode(copilot::ApprovalMode::Auto);
    std::string sid = open_lab();
    ASSERT_FALSE(sid.empty());
    // The command line is unique to this test, so the search through the processes cannot take
    // another sleep for this one.
    const std::string sleep = unique_sleep();
    provider->script(reply_of(anthropic_stream({}, {{"t1", "run_command", OJson{{"command", sleep}}.dump()}})));
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "wait a while", sid, ch);
    // Waits for the process itself and not for the "running" event, since the event could come
    // before the command has started on the server.
    ASSERT_TRUE(services.pump_until([&] { return !test::processes_with(sleep).empty(); }, 30s));
    std::string chat_id = events(*ch)[0]["id"];
    auto stopped_at = std::chrono::steady_clock::now();
    // Stopping has to reach the remote process, not just drop the wait for its output. Two seconds
    // are allowed for it to vanish, and the clock started before the call adds half a second for
    // the call itself.
    EXPECT_EQ(call("copilot_stop", OJson{{"chatId", chat_id}}.dump()).json, "null");
    EXPECT_TRUE(test::wait_processes(sleep, false, 2s)) << "the command still runs on the server";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2500ms);
    ASSERT_TRUE(services.pump_until([&] { return rec.only().has_value(); }));
    // A command cut off while running ends as denied too, after its running event. In Auto mode no
    // approval comes before it.
    EXPECT_EQ(types(*ch), (std::vector<std::string>{"chat", "tool:run_command:pending", "tool:run_command:running",
                                                    "tool:run_command:denied", "done"}));
    EXPECT_EQ(provider->requests().size(), 1u);
}

TEST_F(CopilotTurnTest, DeletingTheChatEndsItsTurnAndItsWait) {
    set_mode(copilot::ApprovalMode::Ask);
    provider->script(reply_of(anthropic_stream({"About to type."}, {{"t1", "type_in_terminal", R"({"text":"ls"})"}})));
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "type ls", std::nullopt, ch);
    ASSERT_TRUE(services.pump_until([&] { return !approvals(*ch).empty(); }));
    std::string chat_id = events(*ch)[0]["id"];
    // No copilot_stop is sent: the deletion itself has to stop the turn and release its waiting
    // approval, or the pump below would run into its limit.
    EXPECT_EQ(call("copilot_delete_chat", OJson{{"id", chat_id}}.dump()).json, "null");
    ASSERT_TRUE(services.pump_until([&] { return rec.only().has_value(); }));
    EXPECT_TRUE(rec.only()->ok);
    EXPECT_EQ(types(*ch).back(), "done");
    EXPECT_TRUE(copilot->approvals.lock()->empty());
    EXPECT_TRUE(copilot->stops.lock()->empty());
    // The deleted chat stays deleted.
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "data" / "copilot-chats" / (chat_id + ".json")));
    EXPECT_EQ(code_of(call("copilot_chat", OJson{{"id", chat_id}}.dump())), "chat.notFound");
}

TEST_F(CopilotTurnTest, FailuresAtTheStartAndOfTheRun) {
    // No key: no request, the question is stored, "error" then "done".
    relock();
    auto ch = std::make_shared<FakeChannel>();
    ReplyRecorder rec = send(std::nullopt, "hello", std::nullopt, ch);
    ASSERT_TRUE(services.pump_until([&] { return rec.only().has_value(); }));
    ASSERT_TRUE(rec.only()->ok);
    auto all = events(*ch);
    // The events are chat, error and done. The chat is created before the key is looked up, which
    // is why the question is stored although no request was made.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].dump(), R"({"type":"error","parts":[{"code":"vault.locked","params":{}}]})");
    EXPECT_EQ(all[2].dump(), R"({"type":"done"})");
    std::string chat_id = OJson::parse(rec.only()->json);
    EXPECT_EQ(chat_file(chat_id)["messages"].dump(), R"([{"role":"user","content":[{"type":"text","text":"hello"}]}])");
    EXPECT_TRUE(provider->requests().empty());
    // The last part of this test needs the key again, and it goes on with the chat that was just
    // stored.
    unlock();

    // An unknown chat fails the command with no event.
    auto none_ch = std::make_shared<FakeChannel>();
    // A fresh random id, well formed but without a file, so the refusal is about the missing chat
    // and not about a malformed id.
    ReplyRecorder none = send(Uuid::v4().str(), "x", std::nullopt, none_ch);
    ASSERT_TRUE(services.pump_until([&] { return none.only().has_value(); }));
    EXPECT_EQ(code_of(*none.only()), "chat.notFound");
    EXPECT_TRUE(none_ch->jsons().empty());

    // A model that never stops calling tools ends at the turn limit.
    provider->respond([](const RecordedRequest&) {
        // Calls a tool whatever the request holds, and with an empty call id, so nothing but the
        // limit can end the turn.
        return reply_of(anthropic_stream({}, {{"", "list_sessions", "{}"}}));
    });
    auto loop_ch = std::make_shared<FakeChannel>();
    ReplyRecorder loop = send(chat_id, "loop", std::nullopt, loop_ch);
    ASSERT_TRUE(services.pump_until([&] { return loop.only().has_value(); }, 120s));
    // The two sends before made no request, so all 30 belong to this turn: the limit is 30 rounds,
    // after which an error and "done" close the channel.
    EXPECT_EQ(provider->requests().size(), 30u);
    auto last = events(*loop_ch);
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2]["type"], "error");
    EXPECT_EQ(last[last.size() - 2]["parts"][0]["code"], "ai.badResponse");
    EXPECT_EQ(last.back()["type"], "done");
}

TEST_F(CopilotTurnTest, SystemPromptFocusLines) {
    std::string sid = open_lab();
    ASSERT_FALSE(sid.empty());
    std::string home = "/home/" + std::string(test::Sshd::user());
    // The directory becomes known some time after the session opens, so the prompt is built again
    // and again until it names the home directory. The exact comparison of the focus line below
    // would otherwise depend on timing.
    ASSERT_TRUE(
        wait_until([&] { return app::system_prompt(*state, uuid(sid), "en").find(home) != std::string::npos; }, 30s));
    std::string prompt = app::system_prompt(*state, uuid(sid), "es");
    // Splits at line breaks and keeps the piece after the last one, so a text with n breaks gives
    // n+1 lines. Ten lines therefore mean nine breaks, and a break at the end would show up as an
    // extra empty line.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0, nl;
        while ((nl = text.find('\n', start)) != std::string::npos) {
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        out.push_back(text.substr(start));
        return out;
    };
    auto l = lines(prompt);
    ASSERT_EQ(l.size(), 10u);
    EXPECT_EQ(l[1], "The user is looking at the SSH session \"lab\" on 127.0.0.1 (session_id " + sid +
                        ", current directory " + home + ").");
    EXPECT_EQ(l[9], "- Answer in Spanish.");
    struct Row {
        const char* lang;
        const char* name;
    };
    // Language codes are matched exactly: "pt" is known, but "pt-BR", the upper-case "ES" and the
    // empty string fall back to English.
    for (const Row& row : {Row{"pt", "Brazilian Portuguese"}, Row{"zh", "Simplified Chinese"}, Row{"en", "English"},
                           Row{"pt-BR", "English"}, Row{"ES", "English"}, Row{"", "English"}})
        EXPECT_EQ(lines(app::system_prompt(*state, std::nullopt, row.lang))[9],
                  std::string("- Answer in ") + row.name + ".");
    // A focus on a desktop: its label and no directory; a session gone: the no-focus line.
    Uuid desk = Uuid::v4();
    // The entry is put straight into the map, with no real desktop behind it: the prompt line is
    // built from this metadata alone.
    state->metas->lock()->emplace(desk, app::SessionMeta{"win", "10.1.1.1", 1.0f, Protocol::Rdp});
    EXPECT_EQ(lines(app::system_prompt(*state, desk, "en"))[1],
              "The user is looking at the RDP session \"win\" on 10.1.1.1 (session_id " + desk.str() + ").");
    // The id is still passed as the focus, but its session has no entry any more, so the prompt
    // must read as if nothing were focused.
    state->metas->lock()->erase(desk);
    EXPECT_EQ(lines(app::system_prompt(*state, desk, "en"))[1],
              "No session tab is focused; use list_sessions or list_connections when you need one.");
}

} // namespace
} // namespace qarn::testing
