// A JSON writer that appends straight to a string, value by value, for
// documents too large to build as a tree first (the connection file, the
// tree payload). Its text is byte for byte what dump_compact or dump_pretty
// make of the same document, ill-formed UTF-8 included (U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::json {

class Out {
  public:
    enum class Style { Compact, Pretty };
    Out(std::string& text, Style style) : m_text(text), m_pretty(style == Style::Pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The member name; its value follows.
    void key(std::string_view name);
    void string(std::string_view s);
    void null();
    void boolean(bool b);
    void number(std::uint64_t n);
    void number(std::int64_t n);
    // A value already written as compact JSON (only where the style is compact).
    void raw(std::string_view json);

    // Shorthands for a member.
    template <class T> void member(std::string_view name, const T& value) {
        key(name);
        write(value);
    }

  private:
    void write(std::string_view s) { string(s); }
    void write(const std::string& s) { string(s); }
    void write(const char* s) { string(s); }
    void write(bool b) { boolean(b); }
    void write(std::uint64_t n) { number(n); }
    void write(std::uint32_t n) { number(std::uint64_t{n}); }
    void write(std::uint16_t n) { number(std::uint64_t{n}); }
    void write(std::uint8_t n) { number(std::uint64_t{n}); }
    void append_string(std::string_view s);
    void open(char bracket);
    void close(char bracket);
    // Before a value: the separator and indentation an array element needs
    // (a member's were written with its key).
    void before_value();
    void newline(std::size_t depth);

    struct Level {
        std::size_t count = 0;
        bool array = false;
    };
    std::string& m_text;
    bool m_pretty;
    bool m_after_key = false;
    std::vector<Level> m_levels;
};

} // namespace qarn::json
