/*
 * Parses JSON text into a tree of Value objects, writes such a tree back as compact text, and
 * clears the strings in it. The parser is a recursive descent over one cursor: value() picks the
 * rule by the first character, and object() and array() call it again for what they hold. The
 * cursor also keeps the line and column, from which errors and values take their positions. With a
 * sink, the elements of chosen top-level arrays are handed over one by one instead of being kept
 * in the tree.
 */
#include "json/value.hpp"
#include "json/wipe.hpp"

#include "json/write.hpp"
#include "text/unicode.hpp"

#include <string.h>

#include <algorithm>
#include <unordered_set>

namespace qarn::json {

AnyError error_at(std::string message, Pos pos) {
    if (pos.line != 0) message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return AnyError::text(std::move(message));
}

namespace {

// The whole buffer, the unused end included, then nothing left.
void wipe(std::string& s) noexcept {
    // Growing the size to the capacity needs no new allocation and brings the tail into reach,
    // where bytes of an earlier, longer text may remain.
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}

} // namespace

// Walks the tree depth first and clears string values only; member names and the text of numbers
// keep their content.
void wipe_strings(const Value& v) {
    // The document is the caller's own non-const object, so writing
    // through the const accessors is sound.
    if (v.is_string()) wipe(const_cast<std::string&>(v.str()));
    for (const auto& item : v.items())
        wipe_strings(item);
    for (const auto& m : v.members())
        wipe_strings(m.value);
}

// A linear search that returns the first match. The pointer leads into the member list, so it
// holds only while that list is neither changed nor destroyed.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : m_members)
        if (m.key == key) return &m.value;
    return nullptr;
}

std::string Value::dump() const {
    switch (m_kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return m_bool ? "true" : "false";
    // A number is kept as it was spelled, so 1.50 or an integer too long for 64 bits comes out
    // unchanged.
    case Kind::Number: return m_text;
    case Kind::String: return quote(m_text);
    case Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (i) out += ',';
            out += m_items[i].dump();
        }
        return out + "]";
    }
    case Kind::Object: {
        std::string out = "{";
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (i) out += ',';
            out += quote(m_members[i].key) + ':' + m_members[i].value.dump();
        }
        return out + "}";
    }
    }
    return "null";
}

// A parser serves one document() call, since the cursor is not set back. It keeps only a view of
// the input, so the text must outlive it. The first error ends the parse: TRY passes it up through
// every level.
class Parser {
public:
    Parser(std::string_view text, Positions positions, ElementSink* sink = nullptr)
        : m_s(text), m_positions(positions == Positions::On), m_sink(sink) {}

    Result<Value> document() {
        if (m_s.size() >= 3 && m_s.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value");
        // The whole input is checked before parsing, which lets string_into() copy bytes of 0x80
        // and above without looking at them again.
        if (!text::valid_utf8(m_s)) return fail_invalid_utf8();
        Value v = TRY(value(0));
        skip_ws();
        if (m_i < m_s.size()) {
            advance(); // report the column of the first trailing character
            return fail("trailing characters");
        }
        return v;
    }

private:
    // The position of the last character consumed. Callers that reject a character therefore
    // advance over it first, so the error shows its own column.
    Pos here() const {
        if (!m_positions) return {};
        return {m_line, m_col};
    }
    AnyError fail(std::string msg) const { return error_at(std::move(msg), here()); }
    AnyError fail_invalid_utf8() {
        // Report the position of the first ill-formed byte.
        std::size_t i = 0;
        while (i < m_s.size()) {
            std::size_t j = i;
            char32_t c = text::decode_one(m_s, j);
            // U+FFFD may also stand in the text itself, as the bytes EF BF BD; the comparison
            // keeps that from being taken for a decoding failure.
            if (c == 0xFFFD && m_s.substr(i, 3) != "\xEF\xBF\xBD") break;
            i = j;
        }
        while (m_i < i) advance();
        return fail("invalid UTF-8 in input");
    }

    // Needs a character left to read. Continuation bytes (10xxxxxx) do not move the column, so a
    // two-byte "é" counts once; a newline resets it to 0, and the next character is column 1.
    void advance() {
        if (m_s[m_i] == '\n') {
            ++m_line;
            m_col = 0;
        } else if ((static_cast<unsigned char>(m_s[m_i]) & 0xC0) != 0x80) {
            ++m_col;
        }
        ++m_i;
    }
    // Column counts the character being looked at, 1-based, as editors show it.
    Pos at_next() const {
        if (!m_positions) return {};
        return {m_line, m_col + 1};
    }
    void skip_ws() {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            advance();
    }
    bool eof() const { return m_i >= m_s.size(); }
    char peek() const { return m_s[m_i]; }

    // depth is the number of containers around this value, 0 for the document itself.
    Result<Value> value(int depth) {
        skip_ws();
        if (eof()) return fail("EOF while parsing a value");
        Pos start = at_next();
        Value v;
        char c = peek();
        if (c == '{' || c == '[') {
            // Bounds the recursion, and with it the stack that hostile nesting could use:
            // kMaxDepth nested containers are accepted, one more is refused.
            if (depth >= kMaxDepth) return fail("recursion limit exceeded");
            v = TRY(c == '{' ? object(depth + 1) : array(depth + 1));
        } else if (c == '"') {
            v = Value(Kind::String);
            // Decoded straight into the value's own text, so no temporary string is left holding a
            // copy.
            TRY(string_into(v.m_text));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v = TRY(number());
        } else if (literal("true")) {
            v = Value::make_bool(true);
        } else if (literal("false")) {
            v = Value::make_bool(false);
        } else if (literal("null")) {
            v = Value::null();
        } else {
            advance();
            return fail("expected value");
        }
        // Set last, because the branches above replace v as a whole. The start is the value's
        // first character, the end its last.
        v.m_pos = start;
        v.m_end = here();
        return v;
    }

    bool literal(std::string_view word) {
        // Only the prefix is compared: "truex" yields true here, and the leftover "x" is then
        // refused by the caller. Near the end of the input substr() gives a shorter piece, which
        // does not match.
        if (m_s.substr(m_i, word.size()) != word) return false;
        for (std::size_t k = 0; k < word.size(); ++k) advance();
        return true;
    }

    // Objects up to this many members are checked for duplicates by a plain
    // scan; larger ones (a hostile feed or file) switch to a hash set, so the
    // check stays linear in the number of members.
    static constexpr std::size_t kLinearMembers = 32;

    Result<Value> object(int depth) {
        Value v(Kind::Object);
        std::unordered_set<std::string> seen;
        advance(); // {
        skip_ws();
        // The empty object is accepted only here. After a comma the loop insists on a key, so
        // {"a":1,} fails with "key must be a string".
        if (!eof() && peek() == '}') {
            advance();
            return v;
        }
        for (;;) {
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                return fail("key must be a string");
            }
            Pos key_pos = at_next();
            std::string key;
            TRY(string_into(key));
            if (is_duplicate(v, seen, key)) return fail("duplicate field `" + key + "`");
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return fail("expected `:`");
            }
            advance();
            // A streamed member still enters the tree, as an empty array with its positions, so
            // later lookups and the duplicate check find its key.
            Value item = streams(depth, key) ? TRY(streamed(depth, key)) : TRY(value(depth));
            make_room(v.m_members);
            v.m_members.push_back({std::move(key), std::move(item), key_pos});
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            char c = peek();
            advance();
            if (c == '}') return v;
            if (c != ',') return fail("expected `,` or `}`");
        }
    }

    // A list grows here rather than in push_back: a short text lives inside
    // its value, and a move leaves a copy of it behind in the old storage,
    // which is wiped before it goes back to the heap.
    static std::string& text_of(Value& v) { return v.m_text; }
    static std::string& text_of(Value::Member& m) { return m.value.m_text; }
    template <class T> static void make_room(std::vector<T>& list) {
        if (list.size() < list.capacity()) return;
        std::vector<T> bigger;
        // A list starts with room for 4 and doubles when full: 4, 8, 16. The push_back after each
        // call thus always has a free slot and does not reallocate by itself.
        bigger.reserve(std::max<std::size_t>(4, list.capacity() * 2));
        for (auto& x : list) {
            bigger.push_back(std::move(x));
            wipe(text_of(x));
        }
        list.swap(bigger);
    }

    static bool is_duplicate(const Value& v, std::unordered_set<std::string>& seen, const std::string& key) {
        if (v.m_members.size() < kLinearMembers) {
            for (const auto& m : v.m_members)
                if (m.key == key) return true;
            return false;
        }
        // With 32 members present, the next key finds the set empty and loads those 32 first. From
        // then on the insert below both tests and records each key, so the set keeps up with the
        // list.
        if (seen.empty())
            for (const auto& m : v.m_members)
                seen.insert(m.key);
        return !seen.insert(key).second;
    }

    // A member of the top-level object whose value is an array the sink wants.
    bool streams(int depth, const std::string& key) {
        // depth is 1 just for the members of the outermost object. A wanted key whose value is not
        // an array is parsed the usual way; the white space skipped here would be skipped there
        // too.
        if (!m_sink || depth != 1 || !m_sink->wants(key)) return false;
        skip_ws();
        return !eof() && peek() == '[';
    }

    // array() for such a member: each element goes to the sink as it is done.
    Result<Value> streamed(int depth, const std::string& key) {
        Pos start = at_next();
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        Value v(Kind::Array);
        v.m_pos = start;
        advance(); // [
        skip_ws();
        if (!eof() && peek() == ']') {
            advance();
            v.m_end = here();
            return v;
        }
        for (;;) {
            // The sink gets each element before the rest of the text has been checked, so a parse
            // that fails later may already have delivered some. The depth matches what array()
            // would pass, so nesting limits are the same either way.
            m_sink->element(key, TRY(value(depth + 1)));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            char c = peek();
            advance();
            if (c == ']') {
                v.m_end = here();
                return v;
            }
            if (c != ',') return fail("expected `,` or `]`");
        }
    }

    Result<Value> array(int depth) {
        Value v(Kind::Array);
        advance(); // [
        skip_ws();
        // The empty array is accepted only here. After a comma the loop calls value(), so [1,]
        // fails with "expected value".
        if (!eof() && peek() == ']') {
            advance();
            return v;
        }
        for (;;) {
            Value item = TRY(value(depth));
            make_room(v.m_items);
            v.m_items.push_back(std::move(item));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            char c = peek();
            advance();
            if (c == ']') return v;
            if (c != ',') return fail("expected `,` or `]`");
        }
    }

    Result<Value> number() {
        std::size_t start = m_i;
        bool integer = true;
        if (peek() == '-') advance();
        if (eof() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
        // A leading zero stands alone: "012" ends as the number 0, and the caller then refuses the
        // "1" that follows.
        if (peek() == '0') {
            advance();
        } else {
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && peek() == '.') {
            integer = false;
            advance();
            if (eof() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (eof() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        // Nothing is converted, so no number is too large at this point; range is left to whoever
        // reads the text.
        return Value::make_number(std::string(m_s.substr(start, m_i - start)), integer);
    }

    Result<unsigned> hex4() {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail("EOF while parsing a string");
            char c = peek();
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            advance();
            if (d < 0) return fail("invalid escape");
            // Most significant digit first: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233, which
            // is U+00E9.
            cp = cp * 16 + static_cast<unsigned>(d);
        }
        return cp;
    }

    // The raw length of the string literal that starts at the opening
    // quote at m_i, up to its closing quote (or the end of the input): the
    // decoded text is never longer, since every escape shrinks.
    std::size_t literal_span() const {
        std::size_t j = m_i + 1;
        while (j < m_s.size() && m_s[j] != '"')
            j += m_s[j] == '\\' ? 2 : 1;
        // A backslash as the last byte makes the scan step one past the end, hence the min(). For
        // "a\n" spelled with the escape the span is 3, while the decoded text takes 2.
        return std::min(j, m_s.size()) - (m_i + 1);
    }

    // Decodes a string literal into `out` in place. Its storage is sized
    // once, before the first character: a text that grew would hand its
    // earlier buffers (a prefix of a password, say) back to the heap unwiped.
    Result<void> string_into(std::string& out) {
        out.reserve(literal_span());
        advance(); // opening quote
        for (;;) {
            if (eof()) return fail("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                advance();
                return ok();
            }
            // Raw control characters, line breaks included, must be written as escapes inside a
            // string.
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            if (eof()) return fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = TRY(hex4());
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_s.substr(m_i, 2) != "\\u") return fail("unexpected end of hex escape");
                    advance();
                    advance();
                    unsigned lo = TRY(hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    // With both kinds of lone surrogate refused, append_utf8() is never given one;
                    // UTF-8 has no valid form for them.
                    return fail("lone trailing surrogate in hex escape");
                }
                text::append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }

    std::string_view m_s;
    bool m_positions;
    // Not owned, and null when parsing without a sink; streams() tests for that before it is used.
    ElementSink* m_sink;
    std::size_t m_i = 0;
    std::uint32_t m_line = 1, m_col = 0;
};

Result<Value> parse(std::string_view text, Positions positions) { return Parser(text, positions).document(); }

// Accepts the same grammar as the overload above. The sink is called during this call only, in
// document order.
Result<Value> parse(std::string_view text, Positions positions, ElementSink& sink) {
    return Parser(text, positions, &sink).document();
}

} // namespace qarn::json
