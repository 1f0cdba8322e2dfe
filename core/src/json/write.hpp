// Ordered JSON writers. Building goes through nlohmann::ordered_json (member
// order kept); dumping never throws: ill-formed UTF-8 becomes U+FFFD.
#pragma once

#include "json/value.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qarn::json {

using Json = nlohmann::ordered_json;

// Compact: no whitespace between tokens.
std::string dump_compact(const Json& j);
// Pretty: two spaces per level, ": " after keys, "[]" and "{}" for empties,
// no final newline.
std::string dump_pretty(const Json& j);
// A value of the strict reader as a document to work on: member order
// kept; a number whole enough for 64 bits stays an integer, another one a
// double, and one out of a double's range becomes null.
Json to_json(const Value& v);
// A JSON string literal (quotes included) with only the required escapes.
std::string quote(std::string_view s);
// quote(s).size(), without making the literal.
std::size_t quoted_size(std::string_view s);
// Appends quote(s) to out, without a document on the way (for writers of
// long answers that build their text directly).
void append_quoted(std::string& out, std::string_view s);

} // namespace qarn::json
