// log_start, log_append and log_stop through the dispatcher, on files in a
// temp folder.
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/tools_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

class LogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools = std::make_shared<ToolsState>(tmp.path / "data" / "logs", SnippetStore(tmp.path / "snippets.json"));
        states.manage(tools);
        dispatcher.add(log_commands());
    }
    // Every log command here runs as a task; pumps its posted reply.
    Replied call(const std::string& cmd, const nlohmann::json& args) {
        ReplyRecorder rec;
        EXPECT_TRUE(dispatcher.handle_invoke(services, cmd, args.dump(), rec.reply()));
        // The counter runs over the whole test, so run_posted gets the total number of replies so
        // far, not one per call. The recorder is read only after that posted work has run.
        EXPECT_TRUE(services.run_posted(++posted)) << cmd;
        EXPECT_TRUE(rec.only().has_value()) << cmd;
        return rec.only().value_or(Replied{false, ""});
    }

    TempDir tmp;
    States states;
    Dispatcher dispatcher{states};
    FakeServices services;
    std::shared_ptr<ToolsState> tools;
    int posted = 0;
};

struct DirRow {
    const char* name;
    const char* dir;    // nullptr: absent; "<null>": JSON null; "<tmp>" stands for the temp folder
    const char* folder; // relative to the temp folder
};

TEST_F(LogCommandsTest, StartAppendStopWritesTheCleanedTextIntoTheChosenFolder) {
    // The first four rows all mean that no folder was chosen, and must land in the default one
    // given to ToolsState in SetUp.
    const DirRow rows[] = {
        {"absent", nullptr, "data/logs"},
        {"null", "<null>", "data/logs"},
        {"empty", "", "data/logs"},
        {"blank", "  \t ", "data/logs"},
        {"spaces around a folder", "  <tmp>/mine  ", "mine"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json args = {{"key", "tab-1"}, {"name", "web server"}};
        if (row.dir && std::string(row.dir) == "<null>") {
            args["dir"] = nullptr;
        } else if (row.dir) {
            std::string dir = row.dir;
            // Only the five characters of the marker are replaced, so the last row keeps its outer
            // spaces and the command has to trim them itself.
            if (auto at = dir.find("<tmp>"); at != std::string::npos) dir.replace(at, 5, tmp.path.string());
            args["dir"] = dir;
        }
        auto started = call("log_start", args);
        ASSERT_TRUE(started.ok) << started.json;
        std::filesystem::path path = nlohmann::json::parse(started.json).get<std::string>();
        EXPECT_EQ(path.parent_path(), tmp.path / row.folder);

        ASSERT_TRUE(call("log_append", {{"key", "tab-1"}, {"text", "\x1b[31mred\x1b[0m line\r\n"}}).ok);
        EXPECT_EQ(slurp(path).find("red line"), std::string::npos); // pending until a flush
        // Output that paused is written at once.
        ASSERT_TRUE(call("log_append", {{"key", "tab-1"}, {"text", "paused\r\n"}, {"flush", true}}).ok);
        // The flush also writes what the first append left pending, so both lines arrive in order.
        // The colour codes are gone and the CR LF between the lines has become a single line feed.
        EXPECT_NE(slurp(path).find("red line\npaused"), std::string::npos) << slurp(path);
        ASSERT_TRUE(call("log_stop", {{"key", "tab-1"}}).ok);
        std::string text = slurp(path);
        EXPECT_NE(text.find("red line"), std::string::npos) << text;
        EXPECT_EQ(text.find("\x1b"), std::string::npos) << text;
        // The next row reuses the same key and name, and often the same folder, so it must not
        // find a file left from this one.
        std::filesystem::remove(path);
    }
}

// A tab named longer than a file name may be (100 CJK characters are 300
// bytes) logs all the same, and a second tab whose name differs only at
// its end logs to a file of its own.
TEST_F(LogCommandsTest, LongSessionNamesLogToFilesOfTheirOwn) {
    std::string name;
    for (int i = 0; i < 100; ++i)
        name += "数";
    std::vector<std::filesystem::path> paths;
    // Each log is stopped before the next one starts, so the second must avoid a file already on
    // disk, not just one still open. Simply cutting the name to fit would drop the tail, the only
    // difference between the two.
    for (const char* tail : {" 1", " 2"}) {
        const std::string key = std::string("tab") + tail;
        auto started = call("log_start", {{"key", key}, {"name", name + tail}});
        ASSERT_TRUE(started.ok) << started.json;
        paths.push_back(nlohmann::json::parse(started.json).get<std::string>());
        ASSERT_TRUE(call("log_append", {{"key", key}, {"text", std::string("from") + tail + "\r\n"}}).ok);
        ASSERT_TRUE(call("log_stop", {{"key", key}}).ok);
    }
    ASSERT_NE(paths[0], paths[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        // The size is in bytes, which is what the usual limit of 255 counts; the 100 characters
        // alone take 300.
        EXPECT_LE(paths[i].filename().string().size(), 255u);
        EXPECT_EQ(paths[i].parent_path(), tmp.path / "data" / "logs");
        const std::string text = slurp(paths[i]);
        // Only the file name is shortened: the header inside keeps the full session name with its
        // tail.
        EXPECT_TRUE(text.starts_with("--- Qarnview: " + name + (i ? " 2" : " 1") + ", ")) << text;
        EXPECT_TRUE(text.ends_with(i ? "from 2\n" : "from 1\n")) << text;
    }
}

// An append or a stop for a key that has no log is answered as a success, not as an error.
TEST_F(LogCommandsTest, UnknownKeysAnswerNull) {
    for (const char* cmd : {"log_append", "log_stop"}) {
        SCOPED_TRACE(cmd);
        auto r = call(cmd, {{"key", "never-started"}, {"text", "x"}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.json, "null");
    }
}

TEST_F(LogCommandsTest, AnUnwritableFolderFailsTheStart) {
    // A regular file in the middle of the path makes creating the folder fail whatever permissions
    // the user has.
    std::ofstream(tmp.path / "obstacle") << "a file where the folder should be";
    auto r = call("log_start", {{"key", "k"}, {"name", "n"}, {"dir", (tmp.path / "obstacle" / "logs").string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("file.write"), std::string::npos) << r.json;
    // A failed start must leave no entry behind under its key.
    EXPECT_FALSE(tools->logs->lock()->contains("k"));
}

} // namespace
