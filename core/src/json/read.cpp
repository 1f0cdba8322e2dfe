/*
 * Turns parsed JSON values into C++ types, or into an error that names what was found, what was
 * expected and where. Each reader checks the kind first, then any range or format, and the narrow
 * integer readers all go through read_uint. ObjectReader only points at the value it was opened
 * on, so that value must outlive it.
 */
#include "json/read.hpp"

#include <charconv>

namespace qarn::json {

std::string describe_value(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
        return (v.number_is_integer() ? "integer `" : "floating point `") + v.number_text() + "`";
    // dump() quotes and escapes the text, so a message shows a string as it would stand in JSON.
    case Kind::String: return "string " + v.dump();
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

AnyError invalid_type(const Value& v, std::string_view expected) {
    return error_at("invalid type: " + describe_value(v) + ", expected " + std::string(expected), v.pos());
}

Result<std::string> read_string(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.str();
}

Result<bool> read_bool(const Value& v) {
    if (v.kind() != Kind::Bool) return invalid_type(v, "a boolean");
    return v.boolean();
}

Result<std::uint64_t> read_uint(const Value& v, std::uint64_t max, std::string_view type_name) {
    // Integer here is a matter of spelling: the parser clears the flag for a fraction or an
    // exponent, so 1.0 and 1e2 fail as a wrong type.
    if (v.kind() != Kind::Number || !v.number_is_integer()) return invalid_type(v, type_name);
    const std::string& t = v.number_text();
    auto invalid_value = [&] {
        return error_at("invalid value: " + describe_value(v) + ", expected " + std::string(type_name), v.pos());
    };
    if (!t.empty() && t[0] == '-') {
        // from_chars takes no minus sign for an unsigned type, so negatives are settled here: "-0"
        // reads as 0, "-5" is an invalid value.
        if (t == "-0") return std::uint64_t{0};
        return invalid_value();
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Numbers beyond 64 bits fail through ec, smaller ones through max: for u16, 65536 parses but
    // exceeds 65535.
    if (ec != std::errc() || p != t.data() + t.size() || n > max) return invalid_value();
    return n;
}

// The casts in the narrow readers lose nothing, because read_uint has already refused whatever
// exceeds the maximum passed.
Result<std::uint8_t> read_u8(const Value& v) { return static_cast<std::uint8_t>(TRY(read_uint(v, 0xFF, "u8"))); }
Result<std::uint16_t> read_u16(const Value& v) {
    return static_cast<std::uint16_t>(TRY(read_uint(v, 0xFFFF, "u16")));
}
Result<std::uint32_t> read_u32(const Value& v) {
    return static_cast<std::uint32_t>(TRY(read_uint(v, 0xFFFFFFFFu, "u32")));
}
Result<std::uint64_t> read_u64(const Value& v) { return read_uint(v, UINT64_MAX, "u64"); }

Result<Uuid> read_uuid(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a UUID string");
    auto u = Uuid::parse(v.str());
    if (!u) return error_at("invalid value: " + describe_value(v) + ", expected a UUID", v.pos());
    return *u;
}

Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> variants) {
    if (!v.is_string()) return invalid_type(v, "a string");
    std::size_t i = 0;
    std::string list;
    for (auto name : variants) {
        // The match is exact, case included. The list for the message grows as names fail to
        // match, so it is complete when the loop runs out.
        if (v.str() == name) return i;
        if (i) list += ", ";
        list += "`" + std::string(name) + "`";
        ++i;
    }
    return error_at("unknown variant `" + v.str() + "`, expected one of " + list, v.pos());
}

Result<ObjectReader> ObjectReader::open(const Value& v, std::string_view expected) {
    if (!v.is_object()) return invalid_type(v, expected);
    return ObjectReader(v);
}

Result<const Value*> ObjectReader::require(const char* key) const {
    if (const Value* f = get(key)) return f;
    return missing(key);
}

AnyError ObjectReader::missing(const char* key) const {
    // An absent member has no position of its own, so the error points to the end of the object.
    return error_at(std::string("missing field `") + key + "`", m_v->end_pos());
}

} // namespace qarn::json
