/*
 * Appends JSON text to the caller's string as each call arrives, without building a tree. A stack
 * of open containers holds how many entries each has so far, which decides the commas and, in the
 * pretty style, the indentation. Each value method first calls before_value(), while key() writes
 * its own separator and sets a flag so that the value after it adds none. Calls must therefore
 * nest properly: key() and the closing calls need an open container, and each key needs one value
 * after it.
 */
#include "json/out.hpp"

#include "text/unicode.hpp"
#include "json/write.hpp"

#include <charconv>

namespace qarn::json {

void Out::newline(std::size_t depth) {
    m_text += '\n';
    m_text.append(depth * 2, ' ');
}

void Out::before_value() {
    // A member's comma and indentation were written with its key, and the member was counted
    // there, so its value only clears the flag.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_levels.empty()) return;
    Level& level = m_levels.back();
    if (level.count++ > 0) m_text += ',';
    if (m_pretty) newline(m_levels.size());
}

void Out::key(std::string_view name) {
    Level& level = m_levels.back();
    if (level.count++ > 0) m_text += ',';
    if (m_pretty) newline(m_levels.size());
    append_string(name);
    m_text += m_pretty ? ": " : ":";
    m_after_key = true;
}

void Out::open(char bracket) {
    before_value();
    m_text += bracket;
    m_levels.push_back({0, bracket == '['});
}

void Out::close(char bracket) {
    // The count is read before the level is popped, so an empty container closes on the same line
    // as "[]" or "{}".
    const bool empty = m_levels.back().count == 0;
    m_levels.pop_back();
    if (m_pretty && !empty) newline(m_levels.size());
    m_text += bracket;
}

void Out::string(std::string_view s) {
    before_value();
    append_string(s);
}

void Out::append_string(std::string_view s) {
    // Text that needs no escape is copied as it is; anything else goes
    // through the library's own writer, so both agree on every escape and
    // on the replacement of ill-formed UTF-8.
    bool ascii = true;
    bool plain = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') plain = false;
        if (c >= 0x80) ascii = false;
    }
    if (plain && (ascii || text::valid_utf8(s))) {
        m_text += '"';
        m_text += s;
        m_text += '"';
    } else {
        m_text += quote(s);
    }
}

void Out::null() {
    before_value();
    m_text += "null";
}

void Out::boolean(bool b) {
    before_value();
    m_text += b ? "true" : "false";
}

void Out::number(std::uint64_t n) {
    before_value();
    // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    m_text.append(buf, r.ptr);
}

void Out::number(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    m_text.append(buf, r.ptr);
}

void Out::raw(std::string_view json) {
    before_value();
    m_text += json;
}

} // namespace qarn::json
