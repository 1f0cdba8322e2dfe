/*
 * Drives the command dispatcher with a command name and its arguments as JSON text, and checks the
 * reply and what the command did to sessions, files and folders. The fixture puts the application
 * and tools states into States and registers the commands; call then runs one command and returns
 * the reply recorded by the time handle_invoke returns. Commands placed on the GUI thread must
 * reply within that call, while task commands reply once the posted work is run. Sessions are echo
 * sessions or fake desktops that record what reached them.
 */
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/forwarder.hpp"
#include "support/echo_session.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "tools/tools_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <stdexcept>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {


class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto data = tmp.path / "data";
        app = test_app_state(data);
        tools = std::make_shared<ToolsState>(data / "logs", SnippetStore(data / "snippets.json"));
        states.manage(app);
        states.manage(tools);
        register_commands(dispatcher);
    }
    // Invokes and returns the reply given before handle_invoke returned.
    std::optional<Replied> call(const std::string& cmd, std::string args) {
        // The recorder lives only for this call, so a test of a command that replies later calls
        // handle_invoke itself and keeps its own recorder.
        ReplyRecorder rec;
        EXPECT_TRUE(dispatcher.handle_invoke(services, cmd, std::move(args), rec.reply()));
        return rec.only();
    }
    // Puts a live echo session into the session map under a new id. What is written to it comes
    // back as an Output event on rx_out, and the probe, shared with the session, can still be read
    // after the session is closed.
    Uuid add_echo(runtime::Receiver<events::SessionEvent>& rx_out, std::shared_ptr<EchoProbe>& probe) {
        auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
        auto echo = EchoSession::start(tx);
        probe = echo->probe();
        Uuid id = Uuid::v4();
        app->sessions->lock()->emplace(id, Session::ssh(std::move(echo)));
        rx_out = std::move(rx);
        return id;
    }

    TempDir tmp;
    // Stands before dispatcher, since members are built in the order declared and the dispatcher
    // is given states.
    States states;
    Dispatcher dispatcher{states};
    FakeServices services;
    std::shared_ptr<AppState> app;
    std::shared_ptr<ToolsState> tools;
};

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsPlacement) {
    int gui = 0, task = 0;
    std::set<std::string_view> seen;
    // Every listed name must have a placement, since it is dereferenced at once. The conditional
    // yields the counter itself, so ++ adds to gui or to task.
    for (auto name : command_names()) {
        EXPECT_TRUE(seen.insert(name).second) << name;
        (*placement(name) == Runs::Gui ? gui : task)++;
    }
    // A new command, or one moved between the GUI thread and a task, has to change these totals:
    // 42 and 26 make 68 names.
    EXPECT_EQ(gui, 42);
    EXPECT_EQ(task, 26);
    EXPECT_EQ(placement("ssh_open"), Runs::Task);
    EXPECT_EQ(placement("ssh_write"), Runs::Gui);
    EXPECT_EQ(placement("ssh_secret"), Runs::Gui);
    EXPECT_FALSE(placement("SSH_WRITE").has_value());
}

TEST(CommandTableTest, RefusesNamesOutsideTheTableAndDoubles) {
    States states;
    Dispatcher d(states);
    const Command unknown[] = {{"ssh_launch", [](Call&) { return Answer::null(); }}};
    EXPECT_THROW(d.add(unknown), std::logic_error);
    const Command twice[] = {{"tree_list", [](Call&) { return Answer::null(); }},
                             {"tree_list", [](Call&) { return Answer::null(); }}};
    EXPECT_THROW(d.add(twice), std::logic_error);
}

TEST_F(DispatcherTest, GuiCommandsReplyBeforeReturning) {
    // Every registered GUI command gets a reply during the call, whatever
    // the outcome.
    for (auto name : dispatcher.registered()) {
        if (placement(name) != Runs::Gui) continue;
        // A refusal for a missing argument counts too; what matters is that the optional is filled
        // before call returns.
        EXPECT_TRUE(call(std::string(name), "{}").has_value()) << name;
    }
    EXPECT_EQ(services.posted_waiting(), 0);
}

TEST_F(DispatcherTest, UnknownOrWronglyCasedNamesAreNotHandledAndTouchNothing) {
    std::shared_ptr<EchoProbe> probe;
    runtime::Receiver<events::SessionEvent> rx = runtime::make_queue<events::SessionEvent>().second;
    Uuid id = add_echo(rx, probe);
    // These arguments are valid for ssh_write and name a live session, so a loose match on the
    // name would show up as a write in the probe.
    const std::string args = R"({"sessionId":")" + id.str() + R"(","data":"x"})";
    // Names are compared exactly: case, a space at either end, one letter too few or one too many
    // each make a name unknown.
    for (std::string name : {"SSH_WRITE", "Ssh_write", "ssh_write ", " ssh_write", "ssh_writ", "rdp_clipboards", "nope", ""}) {
        ReplyRecorder rec;
        EXPECT_FALSE(dispatcher.handle_invoke(services, name, args, rec.reply())) << name;
        EXPECT_TRUE(rec.all().empty()) << name;
    }
    EXPECT_EQ(services.posted_waiting(), 0);
    EXPECT_EQ(probe->writes.load(), 0);
    EXPECT_EQ(app->sessions->lock()->size(), 1u);
}

struct RefusalCase {
    const char* name;
    const char* command;
    const char* args;
    const char* text;
};
// GoogleTest calls PrintTo for the parameter of a failed test; without it the struct would be
// shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public DispatcherTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RepliesPlainTextNamingCommandKeyAndReason) {
    auto r = call(GetParam().command, GetParam().args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    // A refused argument is a bare JSON string, unlike the failure of a command that ran, which is
    // an object with parts.
    EXPECT_EQ(r->json, json::quote(GetParam().text));
}

constexpr const char* kId = "\"sessionId\":\"6f1c2e3a-0b4d-4c5e-8f60-718293a4b5c6\"";
std::string with_id(const char* rest) { return std::string("{") + kId + rest + "}"; }

// A value of the wrong JSON type is reported as invalid type, and an integer outside the range of
// its target as invalid value: "80" is the first kind, -1 the second.
std::vector<RefusalCase> refusal_cases() {
    // Static, because the cases keep bare pointers from c_str() that must stay valid after this
    // function returns.
    static const std::string fraction = with_id(R"(,"cols":80.5,"rows":24)");
    static const std::string string80 = with_id(R"(,"cols":"80","rows":24)");
    static const std::string negative = with_id(R"(,"cols":-1,"rows":24)");
    // 4294967296 is 2^32, one above the largest u32.
    static const std::string too_big = with_id(R"(,"cols":4294967296,"rows":24)");
    // 8e1 equals 80, yet the exponent makes it a floating point number, and the message quotes it
    // as written.
    static const std::string exponent = with_id(R"(,"cols":8e1,"rows":24)");
    static const std::string missing = with_id(R"(,"rows":24)");
    static const std::string null_cols = with_id(R"(,"cols":null,"rows":24)");
    // The repeat is noticed with the first argument read, so the message blames sessionId and
    // names cols as the duplicate.
    static const std::string dup = with_id(R"(,"cols":80,"cols":81,"rows":24)");
    static const std::string rows_bad = with_id(R"(,"cols":80,"rows":true)");
    static const std::string data_number = with_id(R"(,"data":5)");
    // é is U+00E9 and fits into one byte; € is U+20AC and does not, so it alone causes the
    // refusal.
    static const std::string binary_wide = with_id(R"(,"data":"\u001b[M é€","binary":true)");
    static const std::string binary_text = with_id(R"(,"data":"x","binary":"yes")");
    // The valid releaseAll does not save the list: x in the second record is 70000, above the u16
    // limit of 65535.
    static const std::string input_far = with_id(R"(,"inputs":[{"type":"releaseAll"},{"type":"mouseMove","x":70000,"y":1}])");
    static const std::string input_object = with_id(R"(,"inputs":{"type":"releaseAll"})");
    static const std::string resize_big = with_id(R"(,"width":65536,"height":800)");
    static const std::string clip_number = with_id(R"(,"text":7)");
    return {
        {"InputRecordOutOfRange", "rdp_input", input_far.c_str(),
         "invalid args `inputs` for command `rdp_input`: invalid value: integer `70000`, expected u16"},
        {"InputsNotAList", "rdp_input", input_object.c_str(),
         "invalid args `inputs` for command `rdp_input`: invalid type: map, expected a sequence"},
        {"DesktopWidthAboveU16", "rdp_resize", resize_big.c_str(),
         "invalid args `width` for command `rdp_resize`: invalid value: integer `65536`, expected u16"},
        {"ClipboardTextNumber", "rdp_clipboard", clip_number.c_str(),
         "invalid args `text` for command `rdp_clipboard`: invalid type: integer `7`, expected a string"},
        {"Fraction", "ssh_resize", fraction.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid type: floating point `80.5`, expected u32"},
        {"NumberAsString", "ssh_resize", string80.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid type: string \"80\", expected u32"},
        {"Negative", "ssh_resize", negative.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid value: integer `-1`, expected u32"},
        {"OneAboveU32", "ssh_resize", too_big.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid value: integer `4294967296`, expected u32"},
        {"Exponent", "ssh_resize", exponent.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid type: floating point `8e1`, expected u32"},
        {"Missing", "ssh_resize", missing.c_str(),
         "invalid args `cols` for command `ssh_resize`: missing required key `cols`"},
        {"NullForRequired", "ssh_resize", null_cols.c_str(),
         "invalid args `cols` for command `ssh_resize`: invalid type: null, expected u32"},
        {"DuplicateMember", "ssh_resize", dup.c_str(),
         "invalid args `sessionId` for command `ssh_resize`: duplicate field `cols`"},
        {"LaterArgument", "ssh_resize", rows_bad.c_str(),
         "invalid args `rows` for command `ssh_resize`: invalid type: boolean `true`, expected u32"},
        {"FirstBadArgumentWins", "ssh_resize", R"({"sessionId":"nope","cols":-1})",
         "invalid args `sessionId` for command `ssh_resize`: invalid value: string \"nope\", expected a UUID"},
        {"ArgumentsNotAnObject", "ssh_write", "[1]",
         "invalid args `sessionId` for command `ssh_write`: missing required key `sessionId`"},
        {"TextGivenNumber", "ssh_write", data_number.c_str(),
         "invalid args `data` for command `ssh_write`: invalid type: integer `5`, expected a string"},
        {"BinaryAboveOneByte", "ssh_write", binary_wide.c_str(),
         "invalid args `data` for command `ssh_write`: a character above U+00FF in binary data"},
        {"BinaryNotBoolean", "ssh_write", binary_text.c_str(),
         "invalid args `binary` for command `ssh_write`: invalid type: string \"yes\", expected a boolean"},
        {"SessionIdNull", "session_close", R"({"sessionId":null})",
         "invalid args `sessionId` for command `session_close`: invalid type: null, expected a UUID string"},
        {"PathWithNul", "save_text_file", R"({"path":"/tmp/a\u0000b","contents":""})",
         "invalid args `path` for command `save_text_file`: invalid value: string \"/tmp/a\\u0000b\", expected a "
         "path without NUL characters"},
        {"OptionalWrongType", "log_folder", R"({"dir":7})",
         "invalid args `dir` for command `log_folder`: invalid type: integer `7`, expected a string"},
        {"OptionalDuplicate", "log_folder", R"({"dir":"a","dir":"b"})",
         "invalid args `dir` for command `log_folder`: duplicate field `dir`"},
    };
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusalTest, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArgsTest, U16RefusesOneAboveItsRangeAndOptionalAbsentEqualsNull) {
    // 65536 is one above the u16 range and 65535 its top value. The member w is present as null,
    // and absent is not there at all; both must give a successful result with an empty optional.
    Args args("rdp_resize", R"({"width":65536,"height":65535,"w":null})");
    ASSERT_FALSE(args.u16("width").ok());
    EXPECT_EQ(args.u16("width").error().display(),
              "invalid args `width` for command `rdp_resize`: invalid value: integer `65536`, expected u16");
    EXPECT_EQ(args.u16("height").value(), 65535);
    EXPECT_FALSE(args.opt_u16("w")->has_value());
    EXPECT_FALSE(args.opt_u16("absent")->has_value());
    EXPECT_FALSE(args.opt_boolean("absent")->has_value());
}

TEST_F(DispatcherTest, ChannelArgumentResolvesOnlyChannelsOfThePage) {
    auto ch = std::make_shared<FakeChannel>();
    const std::string ref = services.add_channel(ch);
    Args good("ssh_open", "{\"onEvent\":\"" + ref + "\"}");
    EXPECT_EQ(good.channel("onEvent", services).value(), ch);
    // Looks like a channel reference, but no channel was added under it; the plain text below
    // fails for not being a reference at all.
    Args stale("ssh_open", R"({"onEvent":"__qarn_channel__:99"})");
    EXPECT_FALSE(stale.channel("onEvent", services).ok());
    Args plain("ssh_open", R"({"onEvent":"hello"})");
    EXPECT_FALSE(plain.channel("onEvent", services).ok());
}

TEST_F(DispatcherTest, MissingStateIsRefusedNamingTheCommand) {
    States empty;
    Dispatcher bare(empty);
    register_commands(bare);
    ReplyRecorder rec;
    // The name is in the table, so the call is taken, and the lacking state is found before the
    // arguments: {} has no sessionId, yet the reply does not mention it.
    ASSERT_TRUE(bare.handle_invoke(services, "ssh_write", "{}", rec.reply()));
    ASSERT_TRUE(rec.only().has_value());
    EXPECT_EQ(rec.only()->json, json::quote("state not managed for command `ssh_write`"));
}

TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndReplyOnTheGuiThreadLater) {
    // A task command reads its arguments inside its task: a refusal is the
    // task's reply. (The body is a test stand-in under a task name.)
    Dispatcher d(states);
    const Command cmds[] = {{"update_check", [](Call& c) {
                                 auto n = QARN_NEED(c.args().u32("n"));
                                 return Answer::value(std::to_string(n));
                             }}};
    d.add(cmds);
    ReplyRecorder good, refused;
    ASSERT_TRUE(d.handle_invoke(services, "update_check", R"({"n":5})", good.reply()));
    ASSERT_TRUE(d.handle_invoke(services, "update_check", R"({})", refused.reply()));
    // Both recorders stay empty until run_posted, even if the tasks are already done, because the
    // replies wait in the posted work for the GUI thread. run_posted(2) expects one posted item
    // for each of the two calls.
    EXPECT_TRUE(good.all().empty());
    EXPECT_TRUE(refused.all().empty());
    ASSERT_TRUE(services.run_posted(2));
    ASSERT_TRUE(good.only().has_value());
    EXPECT_TRUE(good.only()->ok);
    EXPECT_EQ(good.only()->json, "5");
    ASSERT_TRUE(refused.only().has_value());
    EXPECT_EQ(refused.only()->json, json::quote("invalid args `n` for command `update_check`: missing required key `n`"));
}

TEST_F(DispatcherTest, AnExceptionInACommandBecomesOneTextPart) {
    Dispatcher d(states);
    // The return type is written out because a body that only throws would be deduced as void.
    const Command cmds[] = {{"tree_list", [](Call&) -> Answer { throw std::runtime_error("boom"); }}};
    d.add(cmds);
    ReplyRecorder rec;
    ASSERT_TRUE(d.handle_invoke(services, "tree_list", "{}", rec.reply()));
    ASSERT_TRUE(rec.only().has_value());
    EXPECT_EQ(rec.only()->json, R"({"parts":[{"text":"boom"}]})");
}

TEST_F(DispatcherTest, SshWriteAndResizeReachTheLiveSessionAndExtraMembersAreIgnored) {
    std::shared_ptr<EchoProbe> probe;
    runtime::Receiver<events::SessionEvent> rx = runtime::make_queue<events::SessionEvent>().second;
    Uuid id = add_echo(rx, probe);
    auto r = call("ssh_write", R"({"sessionId":")" + id.str() + R"(","data":"héllo","extra":[1,2]})");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "null");
    // The echo may arrive later than the reply, so the test waits for it; the ten seconds only
    // bound a failing run.
    auto ev = rx.pop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(ev.status, runtime::Wait::Item);
    EXPECT_EQ(std::get<events::Output>(*ev.item).bytes, "héllo");

    r = call("ssh_resize", R"({"sessionId":")" + id.str() + R"(","cols":4294967295,"rows":0})");
    ASSERT_TRUE(r && r->ok);
    EXPECT_TRUE(wait_until([&] { return probe->cols == 4294967295u; }));
    EXPECT_EQ(probe->rows.load(), 0u);
}

// Mouse reports of xterm's default encoding: a column past 95 is a byte above 0x7F.
TEST_F(DispatcherTest, SshWriteSendsBinaryDataOneBytePerCharacter) {
    struct Row {
        const char* name;
        const char* extra;
        std::string bytes;
    };
    // In binary mode each character up to U+00FF becomes the byte of the same number: ¤ is U+00A4
    // and goes out as 0xA4, which as a mouse column is 164 - 32 = 132. With false or null the same
    // ¤ becomes the UTF-8 pair C2 A4. The literal "\xa4" "8" is split because 8 is a hex digit and
    // would join the escape.
    const Row rows[] = {
        {"MouseReportPastColumn95", R"("data":"\u001b[M ¤8","binary":true)", std::string("\x1b[M \xa4" "8")},
        {"EveryByteValue", R"("data":"\u0000\u007f\u0080ÿ","binary":true)", std::string("\x00\x7f\x80\xff", 4)},
        {"BinaryFalseIsUtf8", R"("data":"¤","binary":false)", "\xc2\xa4"},
        {"BinaryNullIsUtf8", R"("data":"¤","binary":null)", "\xc2\xa4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<EchoProbe> probe;
        runtime::Receiver<events::SessionEvent> rx = runtime::make_queue<events::SessionEvent>().second;
        Uuid id = add_echo(rx, probe);
        auto r = call("ssh_write", R"({"sessionId":")" + id.str() + R"(",)" + row.extra + "}");
        ASSERT_TRUE(r && r->ok);
        auto ev = rx.pop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_EQ(ev.status, runtime::Wait::Item);
        EXPECT_EQ(std::get<events::Output>(*ev.item).bytes, row.bytes);
    }
}

TEST_F(DispatcherTest, InputToADesktopOrAnUnknownIdIsIgnored) {
    auto desktop = std::make_shared<FakeDesktop>();
    Uuid rdp_id = Uuid::v4();
    app->sessions->lock()->emplace(rdp_id, Session::rdp(desktop));
    // One id belongs to a desktop and the other to no session; both calls still succeed with null,
    // so the page gets no error for either.
    for (const Uuid& id : {rdp_id, Uuid::v4()}) {
        auto w = call("ssh_write", R"({"sessionId":")" + id.str() + R"(","data":"x"})");
        auto z = call("ssh_resize", R"({"sessionId":")" + id.str() + R"(","cols":80,"rows":24})");
        ASSERT_TRUE(w && w->ok && z && z->ok);
        EXPECT_EQ(w->json, "null");
    }
    EXPECT_EQ(desktop->resizes.load(), 0);
    EXPECT_FALSE(desktop->closed);
}

TEST_F(DispatcherTest, DesktopCommandsReachTheDesktopAndIgnoreOtherIds) {
    auto desktop = std::make_shared<FakeDesktop>();
    Uuid rdp_id = Uuid::v4();
    app->sessions->lock()->emplace(rdp_id, Session::rdp(desktop));
    std::shared_ptr<EchoProbe> probe;
    runtime::Receiver<events::SessionEvent> rx = runtime::make_queue<events::SessionEvent>().second;
    Uuid ssh_id = add_echo(rx, probe);
    // All three commands go to each kind of id, but just the desktop may react, so the totals
    // below come from one pass of three.
    for (const Uuid& id : {rdp_id, ssh_id, Uuid::v4()}) {
        const std::string sid = R"({"sessionId":")" + id.str() + R"(",)";
        auto i = call("rdp_input", sid + R"("inputs":[{"type":"key","scancode":30,"pressed":true},{"type":"releaseAll"}]})");
        auto r = call("rdp_resize", sid + R"("width":1280,"height":800})");
        auto c = call("rdp_clipboard", sid + R"("text":"é"})");
        ASSERT_TRUE(i && i->ok && r && r->ok && c && c->ok);
        EXPECT_EQ(i->json, "null");
        EXPECT_EQ(r->json, "null");
        EXPECT_EQ(c->json, "null");
    }
    EXPECT_EQ(desktop->inputs.load(), 2) << "one list of two records";
    // Width plus height, 1280 + 800 = 2080, so this checks the two numbers and not a count of
    // calls.
    EXPECT_EQ(desktop->resizes.load(), 1280 + 800);
    EXPECT_EQ(desktop->clipboards.load(), 1);
    EXPECT_EQ(probe->writes.load(), 0);
    EXPECT_EQ(probe->cols.load(), 0u);
    // An empty list is a valid one: the call succeeds and the count stays at two.
    auto e = call("rdp_input", R"({"sessionId":")" + rdp_id.str() + R"(","inputs":[]})");
    ASSERT_TRUE(e && e->ok);
    EXPECT_EQ(desktop->inputs.load(), 2);
}

TEST_F(DispatcherTest, SessionCloseRemovesAndClosesAndIgnoresUnknownIds) {
    std::shared_ptr<EchoProbe> probe;
    runtime::Receiver<events::SessionEvent> rx = runtime::make_queue<events::SessionEvent>().second;
    Uuid id = add_echo(rx, probe);
    auto r = call("session_close", R"({"sessionId":")" + Uuid::v4().str() + R"("})");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(app->sessions->lock()->size(), 1u);
    r = call("session_close", R"({"sessionId":")" + id.str() + R"("})");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "null");
    EXPECT_TRUE(app->sessions->lock()->empty());
    // The map is empty at once, but the session ends in its own time, so this is waited for.
    EXPECT_TRUE(wait_until([&] { return probe->ended.load(); }));
    auto ev = rx.pop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(ev.status, runtime::Wait::Item);
    EXPECT_TRUE(events::is_closed(*ev.item));
}

TEST_F(DispatcherTest, TypedInputAndCloseTravelToThePageAsFrames) {
    auto channel = std::make_shared<FakeChannel>();
    const Uuid id = Uuid::v4();
    std::shared_ptr<EchoProbe> probe;
    {
        // The pump handle lives only in this block; frames must keep reaching the channel after it
        // is gone.
        Pump pump = pump_events(id, app->sessions, app->metas, channel);
        auto echo = EchoSession::start(pump.events());
        probe = echo->probe();
        ASSERT_TRUE(pump.register_session(Session::ssh(std::move(echo)), SessionMeta{"n", "h", 1.0f, Protocol::Ssh}));
    }
    const std::string sid = R"({"sessionId":")" + id.str() + R"(")";
    ASSERT_TRUE(call("ssh_write", sid + R"(,"data":"ls\r"})")->ok);
    ASSERT_TRUE(wait_until([&] { return channel->frames().size() == 1; }));
    ASSERT_TRUE(call("session_close", sid + "}")->ok);
    // The last frame and the removal of the meta entry are waited for together, as neither has to
    // be done when session_close replies.
    ASSERT_TRUE(wait_until([&] { return channel->frames().size() == 2 && app->metas->lock()->empty(); }));
    EXPECT_TRUE(app->sessions->lock()->empty());
    // A frame of output is 0x00 followed by the bytes unchanged; the one after the close is 0x04
    // followed by an empty JSON list.
    EXPECT_EQ(channel->frames()[0], (std::vector<std::uint8_t>{0x00, 'l', 's', '\r'}));
    EXPECT_EQ(channel->frames()[1], (std::vector<std::uint8_t>{0x04, '[', ']'}));
    EXPECT_TRUE(wait_until([&] { return probe->ended.load(); }));
}

TEST_F(DispatcherTest, SaveTextFileReplacesContentAndNeedsAnExistingFolder) {
    const auto file = tmp.path / "out.txt";
    {
        // At 26 characters longer than the new text of 4, so a file that is overwritten without
        // being cut would keep an old tail.
        std::ofstream(file) << "old content that is longer";
    }
    auto r = call("save_text_file", R"({"path":")" + file.string() + R"(","contents":"new\n"})");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "null");
    EXPECT_EQ(slurp(file), "new\n");

    const auto missing = tmp.path / "no-such-folder" / "out.txt";
    r = call("save_text_file", R"({"path":")" + missing.string() + R"(","contents":"x"})");
    ASSERT_TRUE(r && !r->ok);
    // The first part carries the code and path, the second the system's own text. The raw string
    // uses the delimiter x because the text holds )" after "error 2", which would end a plain one.
    EXPECT_EQ(r->json, R"({"parts":[{"code":"file.write","params":{"path":")" + missing.string() +
                           R"x("}},{"text":"No such file or directory (os error 2)"}]})x");
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

struct FolderCase {
    const char* name;
    const char* args;
    const char* expected; // relative to the temp dir; "" for the default folder
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class LogFolderTest : public DispatcherTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LogFolderTest, LogFolderAndOpenFolderUseTheTrimmedTextOrTheDefault) {
    std::string args = GetParam().args;
    const std::string base = tmp.path.string();
    if (auto at = args.find("@"); at != std::string::npos) args.replace(at, 1, base);
    const auto expected = *GetParam().expected ? tmp.path / GetParam().expected : tools->default_log_dir();

    auto folder = call("log_folder", args);
    ASSERT_TRUE(folder && folder->ok);
    EXPECT_EQ(folder->json, json::quote(expected.string()));
    // log_folder only works out the path. The check has to come before log_open_folder, which
    // creates the folder.
    EXPECT_FALSE(std::filesystem::exists(expected));

    auto opened = call("log_open_folder", args);
    ASSERT_TRUE(opened && opened->ok) << (opened ? opened->json : "");
    ASSERT_EQ(services.opened.size(), 1u);
    EXPECT_EQ(services.opened[0], expected);
    EXPECT_TRUE(services.opened[0].is_absolute());
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0777 cuts off the file type bits; what remains must be rwx for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// In the raw strings \t and \n are JSON escapes, so the command sees a real tab and newline.
// Trimmed loses the spaces around the path and gives mine/logs under the temp folder.
INSTANTIATE_TEST_SUITE_P(Folders, LogFolderTest,
                         ::testing::Values(FolderCase{"Absent", "{}", ""}, FolderCase{"Null", R"({"dir":null})", ""},
                                           FolderCase{"Empty", R"({"dir":""})", ""},
                                           FolderCase{"Spaces", R"({"dir":" \t\n "})", ""},
                                           FolderCase{"Trimmed", R"({"dir":"  @/mine/logs  "})", "mine/logs"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, LogOpenFolderMakesRelativeTextAbsolute) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path);
    auto r = call("log_open_folder", R"({"dir":"rel"})");
    // The working directory belongs to the whole process, so it is set back before the assertions:
    // a failing ASSERT returns at once and later tests would run in the temp folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(r && r->ok);
    ASSERT_EQ(services.opened.size(), 1u);
    EXPECT_EQ(services.opened[0], tmp.path / "rel");
}

TEST_F(DispatcherTest, LogOpenFolderFailures) {
    // A file where the folder should be.
    std::ofstream(tmp.path / "blocker") << "x";
    // A regular file cannot have a child, so creating the folder fails and nothing may be opened.
    auto r = call("log_open_folder", R"({"dir":")" + (tmp.path / "blocker" / "logs").string() + R"("})");
    ASSERT_TRUE(r && !r->ok);
    EXPECT_NE(r->json.find(R"({"code":"file.write","params":{"path":")" + (tmp.path / "blocker" / "logs").string()),
              std::string::npos);
    EXPECT_TRUE(services.opened.empty());

    // Here the folder can be made and opening it fails, so the code is log.openFolder with the
    // absolute path, followed by the opener's own text.
    services.open_folder_error = "no handler";
    r = call("log_open_folder", "{}");
    ASSERT_TRUE(r && !r->ok);
    EXPECT_EQ(r->json, R"({"parts":[{"code":"log.openFolder","params":{"path":)" +
                           json::quote(std::filesystem::absolute(tools->default_log_dir()).string()) +
                           R"(}},{"text":"no handler"}]})");
}

} // namespace
