// The checks a request to the MCP endpoint passes before its body is
// dispatched: a JSON content type, a loopback origin, the bearer token.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::app::mcp {

// The first field of this name in a request header's bytes (start line,
// fields, blank line), compared without regard to ASCII case: its value
// without the blanks after the colon and nothing else taken away (the
// authorization value is compared as it came). A continuation line is not
// part of it; nothing after the blank line is read.
std::optional<std::string> raw_field(std::string_view head, std::string_view name);

// "application/json", "application/<x>+json", parameters allowed after ";".
// Type and subtype compare without regard to ASCII case.
bool is_json_content_type(std::string_view value);

// "http" or "https", host "127.0.0.1" or "localhost", optionally ":" and a
// port number; nothing else (no path, no user part, no trailing space).
bool is_local_origin(std::string_view value);

// The "authorization" value is exactly "Bearer " and the token. An empty
// token matches nothing. The comparison takes the same time wherever the
// first difference lies.
bool bearer_matches(std::optional<std::string_view> header, std::string_view token);

} // namespace qarn::app::mcp
