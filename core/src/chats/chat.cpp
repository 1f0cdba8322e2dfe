/*
 * Creates chats, keeps their transcript entries up to date and converts them to and from JSON.
 * Chat::make starts a chat, upsert_tool then adds or replaces tool entries, and chat_file_text
 * writes the whole chat, using chat_item_json for each entry; read_chat_item is the way back for
 * one entry. history_from_items derives model messages from the transcript alone.
 */
#include "chats/chat.hpp"

#include "json/read.hpp"
#include "text/unicode.hpp"

#include <chrono>

namespace qarn::chats {
namespace {

// Counted in Unicode scalar values, not bytes; the ellipsis comes on top, so a cut title has 61.
constexpr std::size_t kTitleChars = 60;

} // namespace

json::Json chat_item_json(const ChatItem& item) {
    json::Json j = json::Json::object();
    if (const auto* u = std::get_if<UserItem>(&item)) {
        j["kind"] = "user";
        j["text"] = u->text;
    } else if (const auto* a = std::get_if<AssistantItem>(&item)) {
        j["kind"] = "assistant";
        j["text"] = a->text;
    } else {
        // The tool's fields go into the same object, beside "kind". A further ChatItem alternative
        // needs its own branch above, or std::get throws here.
        j["kind"] = "tool";
        put_tool_item(j, std::get<ToolItem>(item));
    }
    return j;
}

Result<ChatItem> read_chat_item(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "enum ChatItem"));
    std::size_t kind = TRY(json::read_variant(*TRY(obj.require("kind")), {"user", "assistant", "tool"}));
    // Returns before "text" is required, because read_tool_item reads a tool entry from the whole
    // value.
    if (kind == 2) return ChatItem(TRY(read_tool_item(v)));
    std::string text = TRY(json::read_string(*TRY(obj.require("text"))));
    if (kind == 0) return ChatItem(UserItem{std::move(text)});
    return ChatItem(AssistantItem{std::move(text)});
}

// Takes the first line even when it is blank, so a message that starts with a line feed gets an
// empty title.
std::string make_title(std::string_view first_message) {
    std::string_view line = first_message;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    line = text::trim(line);
    if (text::scalar_count(line) <= kTitleChars) return std::string(line);
    std::size_t i = 0;
    // Each call moves i past one character, so the cut never splits a multibyte one: 61 times "é"
    // leaves i at 120 bytes. The count above ensures that 60 characters are there to decode.
    for (std::size_t n = 0; n < kTitleChars; ++n) text::decode_one(line, i);
    return std::string(line.substr(0, i)) + "\u2026";
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count would become a huge number in the unsigned type.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The message only shapes the title; `items` and `messages` start empty, so the caller adds it to
// them.
Chat Chat::make(std::string_view first_message, std::optional<std::string> connection) {
    Chat c;
    c.id = Uuid::v4();
    c.title = make_title(first_message);
    c.created = c.updated = now_seconds();
    c.connection = std::move(connection);
    return c;
}

// A `from` at or past the end matches nothing, so the item is appended.
void Chat::upsert_tool(const ToolItem& item, std::size_t from) {
    for (std::size_t i = from; i < items.size(); ++i) {
        if (auto* t = std::get_if<ToolItem>(&items[i]); t && t->id == item.id) {
            *t = item;
            return;
        }
    }
    items.emplace_back(item);
}

std::size_t user_turns(const std::vector<ChatItem>& items) {
    std::size_t n = 0;
    for (const auto& item : items)
        n += std::holds_alternative<UserItem>(item) ? 1 : 0;
    return n;
}

// The words between the numbers keep ids distinct: turn 1, call 12 and turn 11, call 2 would both
// read "112" without them.
std::string turn_tool_id(std::size_t turn, std::size_t call) {
    return "turn-" + std::to_string(turn) + "-call-" + std::to_string(call);
}

json::Json summary_json(const ChatSummary& s) {
    json::Json j = json::Json::object();
    j["id"] = s.id.str();
    j["title"] = s.title;
    j["updated"] = s.updated;
    j["connection"] = s.connection ? json::Json(*s.connection) : json::Json(nullptr);
    // A count here, whereas chat_file_text writes the entries themselves under the same key.
    j["items"] = s.items;
    return j;
}

std::string chat_file_text(const Chat& chat) {
    json::Json j = json::Json::object();
    j["id"] = chat.id.str();
    j["title"] = chat.title;
    j["created"] = chat.created;
    j["updated"] = chat.updated;
    j["connection"] = chat.connection ? json::Json(*chat.connection) : json::Json(nullptr);
    // Anything but an array is written as an empty one, so "messages" is an array in every file;
    // the chat itself stays unchanged.
    j["messages"] = chat.messages.is_array() ? chat.messages : json::Json::array();
    json::Json items = json::Json::array();
    for (const auto& item : chat.items) items.push_back(chat_item_json(item));
    j["items"] = std::move(items);
    return json::dump_compact(j);
}

json::Json history_from_items(const std::vector<ChatItem>& items) {
    struct Entry {
        bool user;
        std::string text;
    };
    std::vector<Entry> entries;
    for (const auto& item : items) {
        const std::string* text = nullptr;
        bool user = false;
        if (const auto* u = std::get_if<UserItem>(&item)) {
            text = &u->text;
            user = true;
        } else if (const auto* a = std::get_if<AssistantItem>(&item)) {
            text = &a->text;
        } else {
            continue;
        }
        // Skipped tool entries do not end a run: assistant "x", a tool entry and assistant "y"
        // become one message "x\n\ny". The resulting roles therefore strictly alternate.
        if (!entries.empty() && entries.back().user == user) {
            entries.back().text += "\n\n" + *text;
        } else {
            entries.push_back({user, *text});
        }
    }
    json::Json out = json::Json::array();
    for (auto& e : entries) {
        json::Json part = json::Json::object();
        part["type"] = "text";
        part["text"] = std::move(e.text);
        json::Json msg = json::Json::object();
        msg["role"] = e.user ? "user" : "assistant";
        msg["content"] = json::Json::array({std::move(part)});
        out.push_back(std::move(msg));
    }
    return out;
}

} // namespace qarn::chats
