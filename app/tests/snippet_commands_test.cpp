/*
 * Drives the snippet list, save and delete commands through a dispatcher, as JSON arguments in and
 * JSON replies out, and checks both the reply and the file behind the store. The fixture puts the
 * store in a fresh temporary folder for each test, so every case starts with no snippets and no
 * file. A successful save or delete answers the whole list, which lets the tests compare complete
 * replies. Refused saves run as a table, and the last test makes the disk write itself fail.
 */
#include "lib/commands.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/tools_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

constexpr const char* kA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kB = "22222222-2222-4222-8222-222222222222";

// Name and command are quoted as JSON, so newlines and spaces in them reach the command intact;
// the id goes in raw and must need no escaping.
std::string snippet(const char* id, const std::string& name, const std::string& command, bool enter = true) {
    return R"({"snippet":{"id":")" + std::string(id) + R"(","name":)" + json::quote(name) +
           R"(,"command":)" + json::quote(command) + R"(,"enter":)" + (enter ? "true" : "false") + "}}";
}

class SnippetCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools = std::make_shared<ToolsState>(tmp.path / "logs", SnippetStore(file));
        states.manage(tools);
        dispatcher.add(snippet_commands());
    }
    // The reply must have arrived when handle_invoke returns. Without one, the test is marked
    // failed and gets a not-ok, empty reply instead of reading an empty optional.
    Replied call(const std::string& cmd, std::string args) {
        ReplyRecorder rec;
        EXPECT_TRUE(dispatcher.handle_invoke(services, cmd, std::move(args), rec.reply()));
        EXPECT_TRUE(rec.only().has_value()) << cmd;
        return rec.only().value_or(Replied{false, ""});
    }
    std::string file_text() const {
        std::ifstream f(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    // Declaration order matters: file is built from tmp.path and dispatcher from states, so each
    // must follow what it uses.
    TempDir tmp;
    std::filesystem::path file = tmp.path / "snippets.json";
    States states;
    Dispatcher dispatcher{states};
    FakeServices services;
    std::shared_ptr<ToolsState> tools;
};

TEST_F(SnippetCommandsTest, SaveTrimsTheNameKeepsPlacesAndAnswersTheWholeList) {
    EXPECT_EQ(call("snippet_list", "{}").json, "[]");
    EXPECT_FALSE(std::filesystem::exists(file));

    auto r = call("snippet_save", snippet(kA, "  list  ", "  ls -la\n"));
    ASSERT_TRUE(r.ok) << r.json;
    // Only the name is trimmed. In the raw literal, \n is the two-character JSON escape, not a
    // line break.
    EXPECT_EQ(r.json, std::string(R"([{"id":")") + kA + R"(","name":"list","command":"  ls -la\n","enter":true}])");
    ASSERT_TRUE(call("snippet_save", snippet(kB, "b", "uptime", false)).ok);
    // Saving kA again replaces it in place, so it stays ahead of kB.
    r = call("snippet_save", snippet(kA, "again", "ls"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json, std::string(R"([{"id":")") + kA + R"(","name":"again","command":"ls","enter":true},{"id":")" +
                          kB + R"(","name":"b","command":"uptime","enter":false}])");
    EXPECT_EQ(call("snippet_list", R"({"ignored":1})").json, r.json);
    EXPECT_NE(file_text().find("\"again\""), std::string::npos);
}

TEST_F(SnippetCommandsTest, DeleteRewritesAndLeavesAnEmptyArray) {
    ASSERT_TRUE(call("snippet_save", snippet(kA, "a", "ls")).ok);
    // kB was never saved: deleting an unknown id still succeeds, and kA stays listed.
    auto r = call("snippet_delete", std::string(R"({"id":")") + kB + R"("})");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.json, "[]");
    r = call("snippet_delete", std::string(R"({"id":")") + kA + R"("})");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json, "[]");
    EXPECT_EQ(file_text(), "[]");
}

struct SaveFailure {
    const char* name;
    std::string args;
    const char* reply;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in SaveFailure's namespace.
void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class SnippetSaveFailureTest : public SnippetCommandsTest, public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(SnippetSaveFailureTest, LeavesListAndFileUnchanged) {
    auto r = call("snippet_save", GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, GetParam().reply);
    EXPECT_EQ(call("snippet_list", "{}").json, "[]");
    // No file existed before, so its absence shows the refusal came before any write.
    EXPECT_FALSE(std::filesystem::exists(file));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SnippetSaveFailureTest,
    ::testing::Values(
        SaveFailure{"NameOnlySpaces", snippet(kA, " \n ", "ls"), R"({"parts":[{"code":"snippet.nameEmpty","params":{}}]})"},
        SaveFailure{"CommandOnlySpaces", snippet(kA, "n", " \r\n"),
                    R"({"parts":[{"code":"snippet.commandEmpty","params":{}}]})"},
        SaveFailure{"BothEmptyNameFirst", snippet(kA, "", ""), R"({"parts":[{"code":"snippet.nameEmpty","params":{}}]})"},
        SaveFailure{"MissingRecord", "{}",
                    "\"invalid args `snippet` for command `snippet_save`: missing required key `snippet`\""},
        SaveFailure{"RecordWithoutEnter", std::string(R"({"snippet":{"id":")") + kA + R"(","name":"a","command":"b"}})",
                    "\"invalid args `snippet` for command `snippet_save`: missing field `enter`\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnippetCommandsTest, AFailedWriteAnswersFileWriteAndKeepsTheChangeInMemory) {
    // A non-empty folder where the file should be: the rename fails.
    std::filesystem::create_directories(file / "blocker");
    auto r = call("snippet_save", snippet(kA, "a", "ls"));
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.json.find(R"("code":"file.write")"), std::string::npos) << r.json;
    // The path is a folder, so kA can only come from the list in memory.
    EXPECT_NE(call("snippet_list", "{}").json.find(kA), std::string::npos);
}

} // namespace
