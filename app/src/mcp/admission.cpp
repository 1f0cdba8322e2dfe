/*
 * Checks on the head of an HTTP request: finding a header field in the raw text, and judging a
 * content type, an origin and a bearer token. The checks are independent, keep no state and answer
 * malformed input with false or nothing, not with an error.
 */
#include "mcp/admission.hpp"

#include "text/secret.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace qarn::app::mcp {
namespace {

// ASCII case-insensitive equality, Beast's (its own string_view type).
bool iequals(std::string_view a, std::string_view b) {
    return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

// The size test must come first, or the subtraction would wrap round.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters, as a media type's type and subtype use them.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

} // namespace

// The search begins after the first CRLF, so the start line is never taken for a field, and stops
// at the blank line. The first match wins. A field present but empty gives an empty string, an
// absent one gives nothing.
std::optional<std::string> raw_field(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos || end == pos) break;
        std::string_view line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            return std::string(value);
        }
        // Left on the CRLF, not after it, because the loop's top skips those two characters.
        pos = end;
    }
    return std::nullopt;
}

// Parameters are ignored: "application/json; charset=utf-8" and "application/problem+json" pass,
// "text/json" does not.
bool is_json_content_type(std::string_view value) {
    std::string_view media = trim_ows(value.substr(0, value.find(';')));
    std::size_t slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = media.substr(0, slash);
    std::string_view subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    return iequals(subtype, "json") || ends_with_ci(subtype, "+json");
}

bool is_local_origin(std::string_view value) {
    static constexpr std::array<std::string_view, 4> kBases = {"http://127.0.0.1", "https://127.0.0.1",
                                                               "http://localhost", "https://localhost"};
    for (std::string_view base : kBases) {
        if (value.substr(0, base.size()) != base) continue;
        std::string_view rest = value.substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
        unsigned port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        return port <= 65535;
    }
    return false;
}

bool bearer_matches(std::optional<std::string_view> header, std::string_view token) {
    // Without the empty-token test, a header of just "Bearer " would match when no token is set.
    if (!header || token.empty()) return false;
    // Secret compares in constant time and wipes the copies it holds.
    Secret expected(std::string_view("Bearer "));
    expected.append(token);
    return Secret(*header) == expected;
}

} // namespace qarn::app::mcp
