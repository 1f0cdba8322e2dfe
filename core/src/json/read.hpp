// Typed readers over parsed values, shared by every record reader.
// Failure texts follow one style: "invalid type: string \"22\", expected u16",
// "invalid value: integer `65536`, expected u16", "missing field `name`",
// "unknown variant `SSH`, expected one of `ssh`, `rdp`, `serial`".
// Positions are appended when the value was parsed with positions on.
#pragma once

#include "json/value.hpp"
#include "text/uuid.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::json {

// "string \"x\"", "integer `5`", "floating point `1.5`", "null", "map", ...
std::string describe_value(const Value& v);
AnyError invalid_type(const Value& v, std::string_view expected);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
// Whole non-negative numbers up to max; type_name is "u8", "u16", "u32" or "u64".
Result<std::uint64_t> read_uint(const Value& v, std::uint64_t max, std::string_view type_name);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<Uuid> read_uuid(const Value& v);
// A string that must be one of `variants`; returns its index.
Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> variants);

// One object record being read: key lookup and the missing-field error.
class ObjectReader {
public:
    // Fails with "invalid type: ..., expected <expected>" when v is no object.
    static Result<ObjectReader> open(const Value& v, std::string_view expected);
    // The member's value, or null when the key is absent.
    const Value* get(std::string_view key) const { return m_v->find(key); }
    // The member's value; fails with "missing field `key`" when absent.
    Result<const Value*> require(const char* key) const;
    AnyError missing(const char* key) const;
    const Value& value() const { return *m_v; }

private:
    explicit ObjectReader(const Value& v) : m_v(&v) {}
    const Value* m_v;
};

} // namespace qarn::json
