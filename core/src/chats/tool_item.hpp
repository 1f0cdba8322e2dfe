// The record of one agent tool action as the user sees it, and its JSON
// form in chat files, tool events, approval requests and MCP notices.
#pragma once

#include "error/result.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <optional>
#include <string>

namespace qarn::chats {

enum class ToolStatus { Pending, Running, Done, Denied, Error };
enum class ToolSource { Copilot, Mcp };

struct ToolItem {
    std::string id;
    std::string tool;
    std::string summary;
    ToolStatus status = ToolStatus::Pending;
    std::optional<std::string> output;
    ToolSource source = ToolSource::Copilot;
    // A command's line as it runs, where the summary's command (as the
    // model wrote it) does not say it: "runs" in JSON, only when set.
    std::optional<std::string> runs;
    // The command goes to the account's login shell as it is (the server
    // has no /bin/sh): "loginShell" true in JSON, only when set.
    bool login_shell = false;
    bool operator==(const ToolItem&) const = default;
};

// Appends the six members, in order, to `out` (an object); "output" is
// null when there is none. "runs" and "loginShell" follow where set.
void put_tool_item(json::Json& out, const ToolItem& item);
json::Json tool_item_json(const ToolItem& item);
// Reads the members by name from an object; other members are ignored.
// The enumerations take their exact lower-case name or their position.
Result<ToolItem> read_tool_item(const json::Value& v);

} // namespace qarn::chats
