// The agent tool catalogue: the eleven tools offered to language models and
// MCP clients, and the values that pass between the agent and the tool
// executor. Pure data; any thread.
#pragma once

#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn::agent {

struct ToolSpec {
    std::string name;
    std::string description;
    json::Json parameters; // a JSON Schema object, members in insertion order
};

// The eleven tools in catalogue order; a new list on every call.
std::vector<ToolSpec> tools();

struct TextContent {
    std::string text;
    bool operator==(const TextContent&) const = default;
};
struct ImageContent {
    std::string mime; // always "image/png"
    std::string data; // Base64, standard alphabet, padded
    bool operator==(const ImageContent&) const = default;
};
using Content = std::variant<TextContent, ImageContent>;

Content text_content(std::string_view text);
Content png_content(std::string_view png_bytes);
std::string base64(std::string_view bytes);

struct ToolCall {
    std::string id;
    std::string name;
    json::Json args;
};

struct ToolResult {
    std::string id;
    std::vector<Content> content;
    bool is_error = false;
};

} // namespace qarn::agent
