// The chat list, one chat's transcript, and deleting a chat: thin calls of
// the chat store that CopilotState holds.
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/copilot_host.hpp"
#include "lib/copilot_state.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

Answer cmd_copilot_chats(Call& call) {
    auto copilot = QARN_NEED(call.state<CopilotState>());
    json::Json rows = json::Json::array();
    for (const auto& row : copilot->chats.list()) rows.push_back(chats::summary_json(row));
    return Answer::value(json::dump_compact(rows));
}

Answer cmd_copilot_chat(Call& call) {
    auto copilot = QARN_NEED(call.state<CopilotState>());
    Uuid id = QARN_NEED(call.args().uuid("id"));
    auto chat = copilot->chats.load(id);
    if (!chat) return Answer::failure(std::move(chat).take_error());
    json::Json j = json::Json::object();
    j["id"] = chat->id.str();
    j["title"] = chat->title;
    json::Json items = json::Json::array();
    for (const auto& item : chat->items) items.push_back(chats::chat_item_json(item));
    j["items"] = std::move(items);
    return Answer::value(json::dump_compact(j));
}

Answer cmd_copilot_delete_chat(Call& call) {
    auto copilot = QARN_NEED(call.state<CopilotState>());
    Uuid id = QARN_NEED(call.args().uuid("id"));
    // A turn of the chat still running ends, and its approval waits with it.
    stop_chat(*copilot, id);
    std::lock_guard files(copilot->chat_files);
    if (auto done = copilot->chats.remove(id); !done) return Answer::failure(std::move(done).take_error());
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"copilot_chats", cmd_copilot_chats},
    {"copilot_chat", cmd_copilot_chat},
    {"copilot_delete_chat", cmd_copilot_delete_chat},
};

} // namespace

std::span<const Command> copilot_chat_commands() { return kCommands; }

} // namespace qarn::app
