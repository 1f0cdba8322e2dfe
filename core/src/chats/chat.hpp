// A stored conversation: the transcript the user sees (`items`) and the
// history the language model sees (`messages`, kept as the JSON array of
// the provider-neutral message form). ChatStore keeps one file per chat in
// its folder and holds nothing else: no cache, no lock, no shared state.
#pragma once

#include "chats/tool_item.hpp"
#include "error/result.hpp"
#include "json/write.hpp"
#include "text/uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn::chats {

struct UserItem {
    std::string text;
    bool operator==(const UserItem&) const = default;
};
struct AssistantItem {
    std::string text;
    bool operator==(const AssistantItem&) const = default;
};
using ChatItem = std::variant<UserItem, AssistantItem, ToolItem>;

json::Json chat_item_json(const ChatItem& item);
Result<ChatItem> read_chat_item(const json::Value& v);

// The title of a chat from its first message: the first line, trimmed, at
// most 60 characters, else its first 60 followed by "…".
std::string make_title(std::string_view first_message);

struct Chat {
    Uuid id;
    std::string title;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::optional<std::string> connection;
    json::Json messages = json::Json::array();
    std::vector<ChatItem> items;

    // A new chat: random id, title from the message, created = updated = now.
    static Chat make(std::string_view first_message, std::optional<std::string> connection);
    // Replaces the first tool entry with the item's id from entry `from` on,
    // in place; appends the item when there is none. A turn passes the
    // index of its first entry, so it never rewrites an earlier turn's card.
    void upsert_tool(const ToolItem& item, std::size_t from = 0);
};

// The number of user messages in the transcript: a turn adds one at its
// start, so after that it is the turn's number in the chat (from 1).
std::size_t user_turns(const std::vector<ChatItem>& items);

// The id of the transcript entry of a chat turn's tool call, made from the
// turn's number and the call's number within the turn (both from 1), e.g.
// "turn-3-call-2". Providers promise call ids unique only within one reply
// (some local servers number each reply's calls from 0), so the model's id
// stays with the call and its result in the conversation and never names an
// entry. Entries of chats stored before keep whatever id they were given.
std::string turn_tool_id(std::size_t turn, std::size_t call);

struct ChatSummary {
    Uuid id;
    std::string title;
    std::uint64_t updated = 0;
    std::optional<std::string> connection;
    std::uint64_t items = 0;
};

json::Json summary_json(const ChatSummary& s);
// The compact chat file of a chat.
std::string chat_file_text(const Chat& chat);
// The history rebuilt from the transcript: user and assistant texts, runs of
// one role joined by a blank line, tool entries skipped.
json::Json history_from_items(const std::vector<ChatItem>& items);
// Whether a value reads as a list of messages of the history form.
bool valid_history(const json::Value& messages);

// Seconds since the epoch from the system clock; 0 before the epoch.
std::uint64_t now_seconds();

// A chat file is read only when it is a regular file of at most this size.
inline constexpr std::size_t kMaxChatFile = 64u << 20;

class ChatStore {
public:
    explicit ChatStore(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path file_of(const Uuid& id) const;

    // Every readable chat file's head, newest `updated` first (stable).
    // Never fails: unreadable or damaged files, and names that are no
    // regular file (a FIFO, a device), are left out without being opened
    // for long. A file is read again only when its identity, size or
    // times have changed since the last listing (copies of a store share
    // what they have read). Blocks on the reads; any thread.
    std::vector<ChatSummary> list() const;
    // "chat.notFound" when the file cannot be read (not a regular file, or
    // over kMaxChatFile bytes, included); "file.parse" {path}.
    Result<Chat> load(const Uuid& id) const;
    // Sets `updated` to now and writes the file (0600, folder 0700). Two
    // saves at once never share a temporary file.
    Result<void> save(Chat& chat) const;
    // Success also when the file is gone; "file.write" {path} otherwise.
    Result<void> remove(const Uuid& id) const;

private:
    struct HeadCache;
    std::filesystem::path m_dir;
    std::shared_ptr<HeadCache> m_heads;
};

} // namespace qarn::chats
