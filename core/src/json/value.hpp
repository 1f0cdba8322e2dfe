// The strict JSON reader: one parser for files and command arguments.
//
// Rules: a duplicate member name in any object is refused ("duplicate field
// `x`"); ill-formed UTF-8, a byte-order mark, trailing non-whitespace and
// nesting deeper than kMaxDepth are refused. Numbers keep their source text
// so integer readers can refuse fractions, exponents and out-of-range values.
// With positions on (file input) every error ends in " at line L column C".
#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::json {

constexpr int kMaxDepth = 128;

struct Pos {
    std::uint32_t line = 0; // 0: no position known (command arguments)
    std::uint32_t column = 0;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
public:
    struct Member;

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }
    bool is_object() const { return m_kind == Kind::Object; }
    bool is_array() const { return m_kind == Kind::Array; }
    bool is_string() const { return m_kind == Kind::String; }
    Pos pos() const { return m_pos; }       // where the value starts
    Pos end_pos() const { return m_end; }   // just after the value

    bool boolean() const { return m_bool; }
    const std::string& str() const { return m_text; }            // String: decoded text
    const std::string& number_text() const { return m_text; }    // Number: source text
    bool number_is_integer() const { return m_int; }             // no fraction or exponent
    const std::vector<Value>& items() const { return m_items; }
    const std::vector<Member>& members() const { return m_members; }
    // Object member lookup; null when absent.
    const Value* find(std::string_view key) const;

    // Compact JSON text of this value (numbers as written in the source).
    std::string dump() const;

    // Builders, for tests and for turning parsed input back into values.
    // (Defined below Member, which must be complete for clang.)
    static Value null();
    static Value make_bool(bool b);
    static Value make_string(std::string s);
    static Value make_number(std::string text, bool integer);

    Value();

private:
    friend class Parser;
    explicit Value(Kind k);
    Kind m_kind = Kind::Null;
    Pos m_pos, m_end;
    bool m_bool = false;
    bool m_int = false;
    std::string m_text;
    std::vector<Value> m_items;
    std::vector<Member> m_members;
};

struct Value::Member {
    std::string key;
    Value value;
    Pos key_pos;
};

inline Value::Value() = default;
inline Value::Value(Kind k) : m_kind(k) {}

inline Value Value::null() { return Value(Kind::Null); }
inline Value Value::make_bool(bool b) {
    Value v(Kind::Bool);
    v.m_bool = b;
    return v;
}
inline Value Value::make_string(std::string s) {
    Value v(Kind::String);
    v.m_text = std::move(s);
    return v;
}
inline Value Value::make_number(std::string text, bool integer) {
    Value v(Kind::Number);
    v.m_text = std::move(text);
    v.m_int = integer;
    return v;
}

enum class Positions { Off, On };

// Parses one JSON document; only whitespace may follow the value.
Result<Value> parse(std::string_view text, Positions positions = Positions::Off);

// Takes the elements of the arrays that are members of the top-level
// object, one by one as each is parsed, for the keys it wants: a large
// file then never exists as one tree of values. Such an array stays in the
// document, empty.
class ElementSink {
public:
    virtual ~ElementSink() = default;
    virtual bool wants(std::string_view key) const = 0;
    virtual void element(std::string_view key, Value item) = 0;
};
// The same rules and errors as parse; the sink sees only elements that parsed.
Result<Value> parse(std::string_view text, Positions positions, ElementSink& sink);

// An error of the reader or of a record reader, with the position suffix
// when the position is known.
AnyError error_at(std::string message, Pos pos);

} // namespace qarn::json
