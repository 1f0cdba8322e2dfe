// Remote paths as text. A server's name is any string of bytes; the text
// form keeps valid UTF-8 as it is and carries every other byte b as the
// private-use character U+F700 + b (U+F780..U+F7FF). So that no two names
// share a text, a name that really holds one of those characters has that
// character's bytes carried the same way. wire_path undoes it and takes
// only texts that text_path can give: the mapping is one to one.
#include "sftp/sftp.hpp"
#include "text/unicode.hpp"

namespace qarn::sftp {
namespace {

constexpr char32_t kFirstCarried = 0xF780, kLastCarried = 0xF7FF;

bool carried(char32_t c) { return c >= kFirstCarried && c <= kLastCarried; }

// The next character of s at i (moving i past it), and whether it is one.
char32_t next(std::string_view s, std::size_t& i, bool& invalid) {
    std::size_t start = i;
    char32_t c = text::decode_one(s, i);
    invalid = c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD";
    return c;
}

} // namespace

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string text_path(std::string_view bytes) {
    if (text::valid_utf8(bytes) && bytes.find("\xEF\x9E") == std::string_view::npos &&
        bytes.find("\xEF\x9F") == std::string_view::npos)
        return std::string(bytes); // the common case: nothing to carry
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t start = i;
        bool invalid = false;
        char32_t c = next(bytes, i, invalid);
        if (invalid || carried(c)) {
            for (std::size_t k = start; k < i; ++k) text::append_utf8(out, 0xF700 + static_cast<unsigned char>(bytes[k]));
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

Result<std::string> wire_path(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        bool invalid = false;
        char32_t c = next(text, i, invalid);
        if (invalid) return AnyError::text("the path is not valid UTF-8");
        // The server would take the name as ending there.
        if (c == 0) return AnyError::text("the path holds a NUL character");
        if (carried(c))
            out.push_back(static_cast<char>(c - 0xF700));
        else
            out.append(text.substr(start, i - start));
    }
    // Carried bytes that spell valid UTF-8 are a second text for a name that
    // has its own: refused, or two texts would reach one file.
    if (text_path(out) != text)
        return AnyError::text("the path holds characters U+F780 to U+F7FF that stand for the bytes of valid UTF-8");
    return out;
}

std::string shown_name(std::string_view text) {
    auto bytes = wire_path(text);
    return text::sanitize_utf8(bytes.ok() ? *bytes : std::string(text));
}

} // namespace qarn::sftp
