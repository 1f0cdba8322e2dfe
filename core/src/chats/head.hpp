// The head of a chat file as the chat list needs it, read without building
// the transcript or the history: "id", "title", "updated" and "connection"
// are decoded, the entries of "items" are counted and skipped, every other
// member is skipped unread (but checked to be well-formed JSON).
#pragma once

#include "chats/chat.hpp"

#include <optional>
#include <string_view>

namespace qarn::chats {

// nullopt when the bytes are not a chat file's head: not one JSON object,
// a top-level key twice, "id", "title", "updated" or "items" missing or of
// the wrong kind, a "connection" neither string nor null.
std::optional<ChatSummary> read_head(std::string_view bytes);

} // namespace qarn::chats
