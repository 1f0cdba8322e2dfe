// The agent run's pieces that need no provider: pictures kept in model
// requests, and the stored form of the conversation.
#include "chats/chat.hpp"
#include "copilot/run.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace qarn;
using namespace qarn::copilot;

namespace {

// The text goes in first, so it stays at index 0 with the pictures after it, and the trimming
// checks below rely on that order.
Message shot_result(const std::string& id, int images) {
    ToolResultPart r{id, "read_screen", {agent::text_content("Screenshot " + id)}, false};
    for (int i = 0; i < images; ++i)
        r.content.push_back(agent::png_content("png-" + id));
    return {Message::Role::User, {r}};
}

// Only pictures inside tool results are counted. Parts of another kind add nothing, so a message
// of plain text gives 0.
int images_in(const Message& m) {
    int n = 0;
    for (const auto& p : m.parts)
        if (const auto* r = std::get_if<ToolResultPart>(&p))
            for (const auto& c : r->content)
                n += std::holds_alternative<agent::ImageContent>(c);
    return n;
}

TEST(CopilotTrimImages, KeepsTheTwoNewestPictureResults) {
    std::vector<Message> list;
    list.push_back({Message::Role::User, {TextPart{"look"}}});
    // Call i lands at index 1 + 2i and its result at 2 + 2i, so the results stand at 2, 4, 6 and
    // 8, between the opening text at 0 and the closing text at 9. The last result alone carries
    // two pictures.
    for (int i = 0; i < 4; ++i) {
        list.push_back({Message::Role::Assistant, {ToolCallPart{"c" + std::to_string(i), "read_screen", {}}}});
        list.push_back(shot_result("c" + std::to_string(i), i == 3 ? 2 : 1));
    }
    list.push_back({Message::Role::Assistant, {TextPart{"done"}}});
    // Trimming works in place, so the untouched list is kept to compare sizes with.
    std::vector<Message> trimmed = list;
    trim_images(trimmed, 2);
    // Trimming empties pictures out of messages but removes no message, so each call still has its
    // result after it.
    ASSERT_EQ(trimmed.size(), list.size());
    EXPECT_EQ(images_in(trimmed[2]), 0);
    EXPECT_EQ(images_in(trimmed[4]), 0);
    EXPECT_EQ(images_in(trimmed[6]), 1);
    EXPECT_EQ(images_in(trimmed[8]), 2); // two pictures count as one kept result
    // A removed picture leaves a text in its place: the content still has two entries, the old
    // caption and then the omission note.
    const auto& old = std::get<ToolResultPart>(trimmed[2].parts[0]);
    ASSERT_EQ(old.content.size(), 2u);
    EXPECT_EQ(std::get<agent::TextContent>(old.content[0]).text, "Screenshot c0");
    EXPECT_EQ(std::get<agent::TextContent>(old.content[1]).text, kOmittedScreenshot);
    EXPECT_EQ(trimmed[0].parts.size(), 1u);
}

TEST(CopilotMessages, StoredFormRoundTripsAndReadsAsHistory) {
    std::vector<Message> list;
    list.push_back({Message::Role::User, {TextPart{"hi"}}});
    // The two calls carry ids of different shapes, because the stored form files them under
    // different keys: "toolu_01" under "provider", the UUID under "local".
    list.push_back(
        {Message::Role::Assistant,
         {TextPart{"checking"}, ToolCallPart{"toolu_01", "run_command", json::Json::parse(R"({"command":"id"})")},
          ToolCallPart{"0d6f7f0e-5b1c-4a70-9d52-5c1a4f0f6a11", "read_screen", json::Json::object()}}});
    // The results repeat the ids of the calls they answer. One is marked as an error and the other
    // holds a picture, so both values of the flag and both content types pass through the stored
    // form.
    list.push_back({Message::Role::User,
                    {ToolResultPart{"toolu_01", "run_command", {agent::text_content("uid=0")}, true},
                     ToolResultPart{"0d6f7f0e-5b1c-4a70-9d52-5c1a4f0f6a11",
                                    "read_screen",
                                    {agent::text_content("Screenshot"), agent::png_content("\x89PNG")},
                                    false}}});
    json::Json stored = messages_json(list);
    EXPECT_EQ(
        json::dump_compact(stored[1]["content"][1]),
        R"({"type":"toolcall","id":{"provider":"toolu_01"},"function":{"name":"run_command","arguments":{"command":"id"}}})");
    EXPECT_EQ(json::dump_compact(stored[1]["content"][2]["id"]), R"({"local":"0d6f7f0e-5b1c-4a70-9d52-5c1a4f0f6a11"})");
    EXPECT_EQ(
        json::dump_compact(stored[2]["content"][0]),
        R"({"type":"toolresult","call":{"provider":"toolu_01"},"name":"run_command","content":[{"type":"text","text":"uid=0"}],"is_error":true})");
    // The four bytes 89 50 4E 47 become six base64 characters and two of padding.
    EXPECT_EQ(json::dump_compact(stored[2]["content"][1]["content"][1]),
              R"({"type":"image","data":{"type":"base64","value":"iVBORw=="},"media_type":"png"})");
    // The chat store accepts it as a history, and it reads back unchanged.
    auto value = json::parse(json::dump_compact(stored));
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(chats::valid_history(value.value()));
    // Reading and writing again must give the same text, which compares the messages without
    // needing equality on their types.
    EXPECT_EQ(json::dump_compact(messages_json(read_messages(stored))), json::dump_compact(stored));
    // Parts this client does not use are left out; a non-array is empty.
    auto other = json::Json::parse(R"([{"role":"system","content":"x"},{"role":"assistant","content":[)"
                                   R"({"type":"reasoning","text":"hm"},{"type":"text","text":"ok"}]}])");
    // The system message goes entirely, leaving one message, and the reasoning part goes from that
    // one, so its text moves up to index 0.
    auto read = read_messages(other);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(std::get<TextPart>(read[0].parts.at(0)).text, "ok");
    EXPECT_TRUE(read_messages(json::Json("nope")).empty());
}

} // namespace
