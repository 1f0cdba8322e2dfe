/*
 * Turns values of the strict reader into ordered documents, and documents or plain strings into
 * JSON text. to_json walks a value recursively and leaves its numbers to number_json; both dump
 * functions replace ill-formed UTF-8 and differ only in indentation. quote sets the form of a
 * string literal. quoted_size and append_quoted work out the same result by hand for valid UTF-8
 * and fall back to quote otherwise, so the three must change together.
 */
#include "json/write.hpp"

#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace qarn::json {
namespace {

Json number_json(const Value& v) {
    const std::string& text = v.number_text();
    const char* first = text.data();
    const char* last = first + text.size();
    if (v.number_is_integer()) {
        std::int64_t i = 0;
        // The whole text must be consumed, not just a prefix. 18446744073709551615 overflows the
        // signed try and is kept by the unsigned one; one more overflows both and ends up as a
        // double.
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
    }
    double d = std::strtod(text.c_str(), nullptr);
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

} // namespace

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string quote(std::string_view s) { return dump_compact(Json(std::string(s))); }

std::size_t quoted_size(std::string_view s) {
    if (!text::valid_utf8(s)) return quote(s).size(); // replacement characters: let the writer count them
    // Starts with the two quotes: an `a`, a quote and a newline give 2 + 1 + 2 + 2 = 7.
    std::size_t n = 2;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6; // \u00XX
        else
            n += 1;
    }
    return n;
}

void append_quoted(std::string& out, std::string_view s) {
    if (!text::valid_utf8(s)) {
        out += quote(s); // replacement characters: the writer's own
        return;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0; // where the run of bytes that need no escape starts
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the run before this byte in one go. The next run starts after the byte, so two
        // escapes in a row append an empty run between them.
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

Json to_json(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean();
    case Kind::Number: return number_json(v);
    case Kind::String: return v.str();
    case Kind::Array: {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(v.items().size());
        for (const auto& item : v.items()) items.push_back(to_json(item));
        return out;
    }
    case Kind::Object: {
        // The reader has refused duplicate members, so each one is appended
        // as it is: the ordered map's own insert looks every key up from the
        // start, which is quadratic in an object of many members.
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(v.members().size());
        for (const auto& m : v.members()) members.Json::object_t::Container::emplace_back(m.key, to_json(m.value));
        return out;
    }
    }
    // Reached only by a kind outside the enum.
    return nullptr;
}

} // namespace qarn::json
