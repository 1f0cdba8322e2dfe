// The chat commands through the dispatcher, on the chat folder of a real
// data directory.
#include "lib/copilot_state.hpp"
#include "support/command_fixture.hpp"

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

namespace fs = std::filesystem;

class CopilotChatCommands : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        // Opened on the fixture's own temporary directory and then managed, so the commands under
        // test and the assertions work on the same state.
        copilot = CopilotState::open(tmp.path / "data");
        states->manage(copilot);
    }
    fs::path chats_dir() const { return tmp.path / "data" / "copilot-chats"; }
    std::shared_ptr<CopilotState> copilot;
};

// Reading the list must have no side effect on disk: an absent folder counts as no chats and stays
// absent.
TEST_F(CopilotChatCommands, NoChatsListsEmptyWithoutMakingTheFolder) {
    auto r = call("copilot_chats", "{}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json, "[]");
    EXPECT_FALSE(fs::exists(chats_dir()));
}

TEST_F(CopilotChatCommands, ListOpenAndDeleteTwice) {
    chats::Chat chat = chats::Chat::make("first question\nmore", std::string("srv"));
    chat.items.push_back(chats::UserItem{"first question\nmore"});
    chat.items.push_back(chats::AssistantItem{"answer"});
    // The content is a bare string here, not a list of parts. The listing and the view below still
    // succeed, so neither may depend on the shape of the messages.
    chat.messages = json::Json::parse(R"([{"role":"user","content":"not the form"}])");
    ASSERT_TRUE(copilot->chats.save(chat).ok());
    auto rows = ok_json("copilot_chats", "{}");
    ASSERT_EQ(rows.size(), 1u);
    // The title is the question's first line: "first question\nmore" is cut at the line break,
    // while the stored item keeps both lines.
    EXPECT_EQ(rows[0]["title"], "first question");
    EXPECT_EQ(rows[0]["items"], 2);
    std::string id = chat.id.str();
    auto view = call("copilot_chat", R"({"id":")" + id + R"("})");
    ASSERT_TRUE(view.ok) << view.json;
    EXPECT_EQ(view.json, R"({"id":")" + id + R"(","title":"first question","items":[)"
                         R"({"kind":"user","text":"first question\nmore"},{"kind":"assistant","text":"answer"}]})");
    // The second round deletes a chat that is already gone and must answer null as well, so a
    // repeated delete is no error.
    for (int i = 0; i < 2; ++i) {
        auto del = call("copilot_delete_chat", R"({"id":")" + id + R"("})");
        ASSERT_TRUE(del.ok);
        EXPECT_EQ(del.json, "null");
    }
    auto gone = call("copilot_chat", R"({"id":")" + id + R"("})");
    // rfind from position 0 is a prefix test. It fixes the code and the presence of a second,
    // textual part, and leaves that part's wording open.
    EXPECT_EQ(gone.json.rfind(R"({"parts":[{"code":"chat.notFound","params":{}},{"text":)", 0), 0u) << gone.json;
}

TEST_F(CopilotChatCommands, AMalformedItemAnswersTheParseErrorWithThePath) {
    Uuid id = Uuid::v4();
    fs::create_directories(chats_dir());
    // Valid JSON with a complete head but an item kind that the decoder does not know, so opening
    // the chat fails while listing it does not.
    std::ofstream(chats_dir() / (id.str() + ".json"))
        << R"({"id":")" << id.str() << R"(","title":"t","created":1,"updated":1,"items":[{"kind":"x"}]})";
    auto r = call("copilot_chat", R"({"id":")" + id.str() + R"("})");
    auto j = nlohmann::json::parse(r.json);
    ASSERT_EQ(j["parts"].size(), 2u);
    EXPECT_EQ(j["parts"][0]["code"], "file.parse");
    EXPECT_EQ(j["parts"][0]["params"]["path"], (chats_dir() / (id.str() + ".json")).string());
    EXPECT_NE(j["parts"][1]["text"].get<std::string>().find("unknown variant `x`"), std::string::npos);
    // Listed all the same: the head does not decode the items.
    EXPECT_EQ(ok_json("copilot_chats", "{}").size(), 1u);
}

TEST_F(CopilotChatCommands, ABadIdIsRefusedBeforeAnyFileIsRead) {
    // An id that would climb out of the folder, a missing id and an id of the wrong type. All
    // three must end in a plain text error for both commands.
    for (const char* args : {R"({"id":"../x"})", "{}", R"({"id":5})"}) {
        auto r = call("copilot_chat", args);
        EXPECT_EQ(code_of(r).rfind("text:", 0), 0u) << r.json;
        auto d = call("copilot_delete_chat", args);
        EXPECT_EQ(code_of(d).rfind("text:", 0), 0u) << d.json;
    }
}

TEST_F(CopilotChatCommands, DeleteOfAFolderInThePlaceAnswersFileWrite) {
    Uuid id = Uuid::v4();
    // The child "x" makes the directory non-empty, and removing a non-empty directory as if it
    // were a file fails, whatever rights the user has.
    fs::create_directories(chats_dir() / (id.str() + ".json") / "x");
    auto r = call("copilot_delete_chat", R"({"id":")" + id.str() + R"("})");
    EXPECT_EQ(code_of(r), "file.write");
}

} // namespace
