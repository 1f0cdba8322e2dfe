// The helpers of tool execution that need no live session: clipping and
// transcript text, summaries, target resolution against the registry, the
// list tools, open_connection, and the remote-desktop input records.
#include "lib/agent_rdp.hpp"
#include "rdp/session.hpp"
#include "support/agent_fixture.hpp"
#include "text/unicode.hpp"

namespace qarn::testing {
namespace {

// Calls the functions behind the agent's tools directly and compares exact texts, error codes and
// input records. The tests with a fixture write sessions and their metadata straight into the app
// state through put_session, then let a call be resolved to a session and pass it on to be run,
// summed up, announced or turned into desktop input. Sessions and metadata sit in two maps under
// the same id, so a test that removes a session clears both. Most cases are rows of a table, with
// a trace or message that names the row which failed.
constexpr const char* kConnA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kConnB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kSession1 = "11111111-0000-4000-8000-000000000001";
constexpr const char* kSession2 = "11111111-0000-4000-8000-000000000002";
// Well formed but never put into the registry, so it stands for a session that has ended, as
// opposed to an id that cannot be parsed.
constexpr const char* kGone = "11111111-0000-4000-8000-0000000000ff";

// n counts units, not bytes, so a character of several bytes can be repeated whole, which
// std::string(n, c) cannot do.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

TEST(AgentClip, CountsCharactersNotBytes) {
    // 16000 characters, the 4000 kept at the start plus the 12000 kept at the end, is the longest
    // text that passes unchanged.
    EXPECT_EQ(app::clip(repeat("a", 16000)), repeat("a", 16000));
    // A limit in bytes would cut this text, though it has only 10000 characters.
    std::string threebyte = repeat("\u20ac", 10000); // 30,000 bytes
    EXPECT_EQ(app::clip(threebyte), threebyte);
    // 16001 characters: one over the limit, so just the X between the two kept parts goes, even
    // though the notice is longer than what it replaces.
    std::string text = repeat("h", 4000) + "X" + repeat("t", 12000);
    EXPECT_EQ(app::clip(text), repeat("h", 4000) + "\n[\u2026 1 characters omitted \u2026]\n" + repeat("t", 12000));
    // 16005 characters of two, one and three bytes. Cutting by bytes would land elsewhere and
    // could split a character, which the UTF-8 check would catch.
    std::string wide = repeat("\u00e9", 4000) + repeat("-", 5) + repeat("\u4e2d", 12000);
    std::string clipped = app::clip(wide);
    EXPECT_TRUE(text::valid_utf8(clipped));
    EXPECT_EQ(clipped, repeat("\u00e9", 4000) + "\n[\u2026 5 characters omitted \u2026]\n" + repeat("\u4e2d", 12000));
}

TEST(AgentDisplayOutput, JoinsPiecesAndCutsAtFourThousandCharacters) {
    // Pieces are joined with a newline, and an image is shown as a placeholder, so its bytes never
    // reach the text.
    app::Contents two{agent::text_content("ls output"), agent::png_content("\x89PNG")};
    EXPECT_EQ(app::display_output(two), "ls output\n[screenshot]");
    EXPECT_EQ(app::display_output({agent::text_content(repeat("\u00fc", 4000))}), repeat("\u00fc", 4000));
    // Unlike clip, this keeps no tail: the first 4000 characters stay and an ellipsis takes the
    // place of the rest. With a two-byte letter the test also shows that characters are counted.
    EXPECT_EQ(app::display_output({agent::text_content(repeat("\u00fc", 4001))}), repeat("\u00fc", 4000) + "\u2026");
    EXPECT_EQ(app::display_output({}), "");
}

TEST(AgentJsonText, IndentedInInsertionOrder) {
    EXPECT_EQ(std::get<agent::TextContent>(app::json_text(json::Json::array())[0]).text, "[]");
    json::Json row = json::Json::object();
    // "z" goes in before "a", so output sorted by key would fail the comparison.
    row["z"] = 1;
    row["a"] = nullptr;
    json::Json rows = json::Json::array({row});
    EXPECT_EQ(std::get<agent::TextContent>(app::json_text(rows)[0]).text,
              "[\n  {\n    \"z\": 1,\n    \"a\": null\n  }\n]");
}

class AgentToolsTest : public AgentFixture {
  protected:
    // A registry entry with metadata; `desktop` makes it a remote desktop
    // whose command queue nobody reads.
    void put_session(const char* id, std::string name, bool desktop, float scale = 1.0f) {
        Uuid u = uuid(id);
        app::SessionMeta meta{std::move(name), "10.0.0.9", scale, desktop ? Protocol::Rdp : Protocol::Ssh};
        if (desktop) {
            // The session gets the sending end of the queue and the fixture keeps the receiving
            // end, so the queue has a receiver for as long as the test runs.
            auto [tx, rx] = runtime::make_queue<rdp::detail::Command>();
            m_desktop_queues.push_back(std::move(rx));
            state->sessions->lock()->emplace(u, app::Session::rdp(std::make_shared<rdp::RdpSession>(tx)));
        } else {
            auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
            m_events.push_back(std::move(rx));
            // An echo session stands in for SSH: it is enough to resolve a target and to fail a
            // protocol check, but it is no terminal that read_screen could read.
            state->sessions->lock()->emplace(u, app::Session::ssh(EchoSession::start(tx)));
        }
        state->metas->lock()->emplace(u, meta);
    }
    // A failed result is recorded as a test failure and gives an empty string, so the caller's
    // comparison can go on without touching a missing value. Only the first piece is read.
    std::string text_of(const Result<app::Contents>& r) {
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        if (!r.ok() || r.value().empty()) return "";
        return std::get<agent::TextContent>(r.value()[0]).text;
    }
    // Writes a result as "ok" or as the error's code with its parameters, for example
    // "agent.wrongProtocol expected=SSH", so that one string comparison covers both. Only the
    // first part of the error's description is used.
    std::string code(const Result<app::Contents>& r) {
        if (r.ok()) return "ok";
        auto parts = describe(r.error());
        std::string out = parts[0].code;
        for (const auto& [k, v] : parts[0].params)
            out += " " + k + "=" + v;
        return out;
    }
    Result<app::Contents> run(const agent::ToolCall& call, std::optional<Uuid> focused = std::nullopt) {
        return run_now(call, focused);
    }

    // Both lists only hold the receiving ends that put_session makes; no test reads from them.
    std::vector<runtime::Receiver<rdp::detail::Command>> m_desktop_queues;
    std::vector<runtime::Receiver<events::SessionEvent>> m_events;
};

TEST_F(AgentToolsTest, TargetResolution) {
    std::optional<Uuid> none;
    EXPECT_EQ(app::target(*state, tool("read_screen"), none).error().user()->code(), std::string("agent.noSession"));
    put_session(kSession1, "web", false);
    EXPECT_EQ(app::target(*state, tool("read_screen"), none).value(), uuid(kSession1)); // the only one
    // From here on two sessions are live, so the fallback to the only one no longer applies and a
    // call needs an id or a focus.
    put_session(kSession2, "desk", true);
    struct Row {
        const char* name;
        nlohmann::json args;
        std::optional<Uuid> focused;
        const char* expected; // nullptr: agent.noSession
    };
    // A session_id that is a string decides alone: if it is malformed or stale the call fails,
    // although the focused session is live, so it cannot land on a session the model did not mean.
    // A value that is no string counts as absent and the focus decides. A focus on an ended
    // session fails too.
    const Row rows[] = {
        {"two sessions, no focus", nlohmann::json::object(), none, nullptr},
        {"focused", nlohmann::json::object(), uuid(kSession2), kSession2},
        {"focus on a session that ended", nlohmann::json::object(), uuid(kGone), nullptr},
        {"explicit id wins over focus", {{"session_id", kSession1}}, uuid(kSession2), kSession1},
        {"explicit id in upper case", {{"session_id", "11111111-0000-4000-8000-000000000001"}}, none, kSession1},
        {"malformed id never falls back", {{"session_id", "nope"}}, uuid(kSession2), nullptr},
        {"stale id never falls back", {{"session_id", kGone}}, uuid(kSession2), nullptr},
        {"a number is ignored", {{"session_id", 7}}, uuid(kSession2), kSession2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = app::target(*state, tool("read_screen", row.args), row.focused);
        if (row.expected) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value(), uuid(row.expected));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().user()->code(), std::string("agent.noSession"));
        }
    }
    EXPECT_EQ(code(run(tool("run_command", {{"session_id", kSession2}}))), "agent.wrongProtocol expected=SSH");
    EXPECT_EQ(code(run(tool("rdp_click", {{"session_id", kSession1}}))), "agent.wrongProtocol expected=RDP");
    // The session is an SSH one, yet the answer is about the key: the key list is checked before
    // the protocol.
    EXPECT_EQ(code(run(tool("rdp_keys", {{"session_id", kSession1}, {"keys", "ctrl+nope"}}))),
              "agent.unknownKey key=nope");
    EXPECT_EQ(code(run(tool("read_screen", {{"session_id", kGone}}))), "agent.noSession");
    EXPECT_EQ(code(run(tool("format_disk"))), "agent.unknownTool tool=format_disk");
}

// A call acts on the session resolved when its card was made, or on none:
// a session closed since is not replaced by the one that is live now.
TEST_F(AgentToolsTest, ACallKeepsTheSessionItWasAimedAt) {
    struct Row {
        const char* name;
        nlohmann::json args;
        bool open_before;    // both sessions are open when the card is made (else none is)
        bool close_second;   // the second, focused or named, closes before the call runs
        const char* outcome; // of read_screen on echo sessions: a live aimed one is no terminal
    };
    const Row rows[] = {
        {"focused session closed, one other live", nlohmann::json::object(), true, true, "agent.noSession"},
        {"named session closed, one other live", {{"session_id", kSession2}}, true, true, "agent.noSession"},
        {"no session then, two live now", nlohmann::json::object(), false, false, "agent.noSession"},
        {"aimed session still live", nlohmann::json::object(), true, false, "agent.wrongProtocol expected=RDP"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from an empty registry, since the rows differ in what is open at the
        // moment the call is aimed.
        state->sessions->lock()->clear();
        state->metas->lock()->clear();
        if (row.open_before) {
            put_session(kSession1, "web", false);
            put_session(kSession2, "db", false);
        }
        auto call = tool("read_screen", row.args);
        // Aimed before the registry changes below. With nothing open yet the aim holds no session,
        // and it stays that way when two are opened afterwards.
        app::Aim where = aim(call, uuid(kSession2));
        if (row.close_second) {
            state->sessions->lock()->erase(uuid(kSession2));
            state->metas->lock()->erase(uuid(kSession2));
        }
        if (!row.open_before) {
            put_session(kSession1, "web", false);
            put_session(kSession2, "db", false);
        }
        // run_tool gets the stored aim and not the focus. In the last row wrongProtocol, not
        // noSession, shows that the aimed session was found.
        EXPECT_EQ(code(app::run_tool(handle(), call, where, nullptr)), row.outcome);
    }
}

// The approval card's announcement: the exact text the call sends and the
// session it goes to, in both forms.
TEST_F(AgentToolsTest, ApprovalAnnouncements) {
    put_session(kSession1, "web", false);
    add_connection(make_connection(kConnA, "db primary"));
    // Over 2100 characters with a second line at the very end: if the card shortened the text, the
    // user would approve without seeing the rm.
    const std::string long_command = "ls -la " + repeat("/srv/x ", 300) + "\nrm -rf ~";
    struct Row {
        const char* name;
        agent::ToolCall call;
        std::string text;
        bool target;
    };
    // The text is what will be sent: typed text gains a final \r unless press_enter is false, and
    // a saved connection is shown by its name. A stale session id still announces the command, but
    // with no target.
    const Row rows[] = {
        {"a long multi-line command, whole", tool("run_command", {{"command", long_command}}), long_command, true},
        {"typed text with its Enter", tool("type_in_terminal", {{"text", "echo a\rrm b"}}), "echo a\rrm b\r", true},
        {"typed text without Enter", tool("type_in_terminal", {{"text", "top"}, {"press_enter", false}}), "top", true},
        {"keys", tool("rdp_keys", {{"keys", "ctrl+alt+del"}}), "ctrl+alt+del", true},
        {"a connection, no session", tool("open_connection", {{"connection_id", kConnA}}), "db primary", false},
        {"a stale session", tool("run_command", {{"command", "ls"}, {"session_id", kGone}}), "ls", false},
    };
    Uuid request = Uuid::v4();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // There is no focus, so calls without an id resolve to "web" as the only live session.
        app::Aim where = aim(row.call, std::nullopt);
        chats::ToolItem item = app::new_tool_item(handle(), row.call, where, chats::ToolSource::Copilot);
        // The last argument picks the form: true for the chat, which refers to the item by toolId,
        // false for MCP, which carries the whole item. The ordered parser keeps the keys as
        // written, so the lists below check their order as well.
        auto chat = nlohmann::ordered_json::parse(
            json::dump_compact(app::approval_announcement(*state, request, item, row.call, where, true)));
        auto mcp = nlohmann::ordered_json::parse(
            json::dump_compact(app::approval_announcement(*state, request, item, row.call, where, false)));
        std::vector<std::string> keys, mcp_keys;
        for (auto it = chat.begin(); it != chat.end(); ++it)
            keys.push_back(it.key());
        for (auto it = mcp.begin(); it != mcp.end(); ++it)
            mcp_keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "requestId", "toolId", "text", "target"}));
        EXPECT_EQ(mcp_keys, (std::vector<std::string>{"requestId", "item", "text", "target"}));
        EXPECT_EQ(chat["toolId"], "call-1");
        EXPECT_EQ(mcp["item"]["id"], "call-1");
        EXPECT_EQ(chat["text"], row.text);
        EXPECT_EQ(mcp["text"], row.text);
        // The key is present in both forms even without a session; its value is then null.
        nlohmann::ordered_json target = nullptr;
        if (row.target) target = {{"sessionId", kSession1}, {"name", "web"}, {"host", "10.0.0.9"}};
        EXPECT_EQ(chat["target"], target);
        EXPECT_EQ(mcp["target"], target);
    }
}

TEST_F(AgentToolsTest, Summaries) {
    put_session(kSession1, "web", false);
    put_session(kSession2, "desk", true);
    add_connection(make_connection(kConnA, "db primary"));
    std::optional<Uuid> focus = uuid(kSession1), none;
    struct Row {
        const char* name;
        agent::ToolCall call;
        std::optional<Uuid> focused;
        const char* expected;
    };
    // The pattern is the session's name, a colon and the detail, with either part left out when
    // there is none. A session_id in the call wins over the focus. A coordinate that is missing or
    // no integer shows as 0, so x = 1.5 without y reads (0, 0). An unknown connection shows the id
    // as it was given.
    const Row rows[] = {
        {"list while focused", tool("list_sessions"), focus, "web"},
        {"command", tool("run_command", {{"command", "uname -a\nid"}}), focus, "web: uname -a\nid"},
        {"click without a session", tool("rdp_click", {{"x", 10}, {"y", 20}}), none, "(10, 20)"},
        {"click on the desktop", tool("rdp_click", {{"x", 1.5}, {"session_id", kSession2}}), focus, "desk: (0, 0)"},
        {"keys", tool("rdp_keys", {{"keys", "ctrl+c"}}), uuid(kSession2), "desk: ctrl+c"},
        {"open a saved one", tool("open_connection", {{"connection_id", kConnA}}), focus, "db primary"},
        {"open an unknown one", tool("open_connection", {{"connection_id", kConnB}}), focus, kConnB},
        {"open without an id", tool("open_connection"), focus, ""},
        {"unknown tool", tool("mystery"), none, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(app::summary(*state, row.call, row.focused), row.expected) << row.name;
}

TEST_F(AgentToolsTest, ListConnectionsWithFolderPaths) {
    EXPECT_EQ(text_of(run(tool("list_connections"))), "[]");
    ASSERT_TRUE(
        state->store.lock()->upsert_folder({uuid("f0000000-0000-4000-8000-000000000001"), std::nullopt, "prod"}).ok());
    // This folder names the first one as its parent, which gives the path "prod / eu" below, root
    // first.
    ASSERT_TRUE(state->store.lock()
                    ->upsert_folder({uuid("f0000000-0000-4000-8000-000000000002"),
                                     uuid("f0000000-0000-4000-8000-000000000001"), "eu"})
                    .ok());
    Connection a = make_connection(kConnA, "web \"1\"");
    a.folder_id = uuid("f0000000-0000-4000-8000-000000000002");
    add_connection(a);
    Connection b = make_connection(kConnB, "desk", Protocol::Rdp);
    b.username = "";
    add_connection(b);
    auto rows = nlohmann::ordered_json::parse(text_of(run(tool("list_connections"))));
    ASSERT_EQ(rows.size(), 2u);
    // The whole text is compared, so this also fixes the order of the keys and the escaping of the
    // quotes in the name.
    EXPECT_EQ(rows[0].dump(), R"({"connection_id":")" + std::string(kConnA) +
                                  R"(","name":"web \"1\"","protocol":"ssh","host":"h.example","port":22,"user":"u",)"
                                  R"("folder":"prod / eu"})");
    EXPECT_EQ(rows[1]["folder"], "");
    EXPECT_EQ(rows[1]["protocol"], "rdp");
    EXPECT_EQ(rows[1]["user"], "");
}

TEST_F(AgentToolsTest, ListSessionsMarksTheFocusedOne) {
    put_session(kSession2, "desk", true);
    auto rows = nlohmann::ordered_json::parse(text_of(run(tool("list_sessions"), uuid(kSession2))));
    ASSERT_EQ(rows.size(), 1u);
    // The desktop session has no directory to report, so cwd is null, yet the key is there.
    EXPECT_EQ(rows[0].dump(), R"({"session_id":")" + std::string(kSession2) +
                                  R"(","name":"desk","protocol":"rdp","host":"10.0.0.9","cwd":null,"active":true})");
}

TEST_F(AgentToolsTest, OpenConnectionEmitsTheEventOnlyForASavedOne) {
    add_connection(make_connection(kConnA, "web"));
    // The id is given in upper case, while the event below carries it in lower case: it is parsed
    // as an id and not passed on as text.
    EXPECT_EQ(text_of(run(tool("open_connection", {{"connection_id", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"}}))),
              "Opening the connection in a new tab. The user may be asked for a password. Call list_sessions in a "
              "few seconds to get its session_id.");
    ASSERT_EQ(services.emitted.size(), 1u);
    EXPECT_EQ(services.emitted[0].first, "agent-open-connection");
    EXPECT_EQ(services.emitted[0].second, std::string(R"({"connectionId":")") + kConnA + "\"}");
    // With the connection removed, the id that worked a moment ago fails like a malformed or a
    // missing one.
    ASSERT_TRUE(state->store.lock()->remove(uuid(kConnA)).ok());
    for (const auto& args :
         {nlohmann::json{{"connection_id", kConnA}}, nlohmann::json{{"connection_id", "x"}}, nlohmann::json::object()})
        EXPECT_EQ(code(run(tool("open_connection", args))), "conn.notFound") << args.dump();
    // Still the one event from the successful call, so none of the three failures emitted
    // anything.
    EXPECT_EQ(services.emitted.size(), 1u);
}

TEST_F(AgentToolsTest, DesktopPointFollowsTheLatestScale) {
    put_session(kSession1, "half", true, 0.5f);
    put_session(kSession2, "full", true, 1.0f);
    struct Row {
        const char* id;
        nlohmann::json args;
        app::DesktopPoint expected;
    };
    // The point is divided by the session's scale: at 0.5, (100, 37) becomes (200, 74). Fractions
    // are cut off, so 10.7 gives 10, and the result is held between 0 and 8191. A string counts as
    // 0, and a session without metadata is taken at scale 1.
    const Row rows[] = {
        {kSession1, {{"x", 100}, {"y", 37}}, {200, 74}},
        {kSession2, {{"x", 10.7}, {"y", -5}}, {10, 0}},
        {kSession2, {{"x", 100000}, {"y", "10"}}, {8191, 0}},
        {kGone, {{"x", 12}, {"y", 13}}, {12, 13}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(app::desktop_point(*state, uuid(row.id), tool("rdp_move", row.args)), row.expected)
            << row.args.dump();
    // The scale is read anew for each call, so the change takes effect at once. At 0.01, x = 1
    // becomes 100 and y = 100 would become 10000, which is held at 8191.
    state->metas->lock()->at(uuid(kSession1)).scale = 0.0f; // clamped to 0.01
    EXPECT_EQ(app::desktop_point(*state, uuid(kSession1), tool("rdp_move", {{"x", 1}, {"y", 100}})),
              (app::DesktopPoint{100, 8191}));
}

TEST_F(AgentToolsTest, InputRecordsOfEachAction) {
    using I = app::DesktopInput;
    put_session(kSession1, "desk", true);
    Uuid id = uuid(kSession1);
    // action_input takes keys that have already been parsed, so the helper runs key_list first for
    // rdp_keys and passes an empty list for the other tools.
    auto input = [&](const char* name, nlohmann::json args) {
        std::vector<std::uint16_t> keys;
        if (std::string(name) == "rdp_keys") keys = app::key_list(json::Json::parse(args.dump())).value();
        return app::action_input(*state, id, tool(name, args), keys);
    };
    // A click first moves the pointer, then sends each press and its release as separate records;
    // a double click repeats the pair.
    EXPECT_EQ(input("rdp_click", {{"x", 5}, {"y", 6}, {"double", true}, {"button", "right"}}),
              (std::vector<I>{I::move_to(5, 6), I::press(2, true), I::press(2, false), I::press(2, true),
                              I::press(2, false)}));
    // The string "true" is no boolean, so this is a single click, and "Middle" with a capital is
    // not recognised, so button 0 is used. Without coordinates the pointer goes to (0, 0).
    EXPECT_EQ(input("rdp_click", {{"double", "true"}, {"button", "Middle"}}),
              (std::vector<I>{I::move_to(0, 0), I::press(0, true), I::press(0, false)}));
    // One record of 120 units per notch: a server takes each record as one notch.
    EXPECT_EQ(input("rdp_scroll", {{"amount", 3}}),
              (std::vector<I>{I::move_to(0, 0), I::wheel_by(120), I::wheel_by(120), I::wheel_by(120)}));
    // One move and 20 notches make 21 records; the first is overwritten with the move on the next
    // line.
    std::vector<I> down(21, I::wheel_by(-120)); // clamped to 20 notches
    down[0] = I::move_to(0, 0);
    EXPECT_EQ(input("rdp_scroll", {{"amount", -50}}), down);
    // An amount that is no integer scrolls by nothing, but the pointer still moves.
    EXPECT_EQ(input("rdp_scroll", {{"amount", 2.5}}), (std::vector<I>{I::move_to(0, 0)}));
    EXPECT_EQ(input("rdp_type", {{"text", "ls\n"}}), (std::vector<I>{I::typed("ls\n")}));
    // Keys go down in the order written and come up in reverse, so both modifiers are held for the
    // whole time the last key is down.
    EXPECT_EQ(input("rdp_keys", {{"keys", "ctrl+alt+del"}}),
              (std::vector<I>{I::key_event(0x1D, true), I::key_event(0x38, true), I::key_event(0xE053, true),
                              I::key_event(0xE053, false), I::key_event(0x38, false), I::key_event(0x1D, false)}));
}

TEST(AgentKeyList, PiecesAndFailures) {
    auto keys = [](nlohmann::json args) { return app::key_list(json::Json::parse(args.dump())); };
    EXPECT_EQ(keys({{"keys", "win+r"}}).value(), (std::vector<std::uint16_t>{0xE05B, 0x13}));
    // A repeated key is kept, as the list follows the pieces and is no set.
    EXPECT_EQ(keys({{"keys", "a+a"}}).value(), (std::vector<std::uint16_t>{0x1E, 0x1E}));
    struct Row {
        nlohmann::json args;
        const char* key;
    };
    // The error names the first piece that is no key, trimmed of spaces but in the case it was
    // written, so the model can find it in its own text. An empty piece after a plus, a missing
    // list and a value that is no string all give an empty name.
    const Row rows[] = {
        {{{"keys", "ctrl+"}}, ""},
        {{{"keys", "Ctrl+Foo"}}, "Foo"},
        {{{"keys", " ctrl + Bar "}}, "Bar"},
        {nlohmann::json::object(), ""},
        {{{"keys", 5}}, ""},
    };
    for (const Row& row : rows) {
        auto r = keys(row.args);
        ASSERT_FALSE(r.ok()) << row.args.dump();
        EXPECT_EQ(r.error().user()->params().at("key"), row.key) << row.args.dump();
    }
}

} // namespace
} // namespace qarn::testing
