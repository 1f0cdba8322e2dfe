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
        EXPECT_NE(slurp(path).find("red line\npaused"), std::string::npos) << slurp(path);
        ASSERT_TRUE(call("log_stop", {{"key", "tab-1"}}).ok);
        std::string text = slurp(path);
        EXPECT_NE(text.find("red line"), std::string::npos) << text;
        EXPECT_EQ(text.find("\x1b"), std::string::npos) << text;
        std::filesystem::remove(path);
    }
}

TEST_F(LogCommandsTest, UnknownKeysAnswerNull) {
    for (const char* cmd : {"log_append", "log_stop"}) {
        SCOPED_TRACE(cmd);
        auto r = call(cmd, {{"key", "never-started"}, {"text", "x"}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.json, "null");
    }
}

TEST_F(LogCommandsTest, AnUnwritableFolderFailsTheStart) {
    std::ofstream(tmp.path / "obstacle") << "a file where the folder should be";
    auto r = call("log_start", {{"key", "k"}, {"name", "n"}, {"dir", (tmp.path / "obstacle" / "logs").string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("file.write"), std::string::npos) << r.json;
    EXPECT_FALSE(tools->logs->lock()->contains("k"));
}

} // namespace
