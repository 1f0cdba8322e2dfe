// The one Unicode module: every trim, lower-casing and length count in the
// code base goes through it. Nothing here depends on the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);
// Copy with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
std::string trim_copy(std::string_view s);
// Removes trailing White_Space characters only.
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);
// Full lower-case mapping, language-independent (final sigma included).
std::string to_lower(std::string_view s);
// Number of Unicode scalar values (the input is assumed to be valid UTF-8).
std::size_t scalar_count(std::string_view s);
// Byte offset at which the n-th scalar value (from 0) begins; s.size() when
// the text holds n or fewer. Same counting as scalar_count.
std::size_t scalar_offset(std::string_view s, std::size_t n);
// Letter or number in the Unicode sense.
bool is_alphanumeric(char32_t c);
// A mark or a zero-width character: what a terminal joins to the glyph
// before it rather than giving it a cell of its own.
bool is_zero_width(char32_t c);

// Decodes one scalar at s[i], advancing i; ill-formed input yields U+FFFD
// and advances by the longest ill-formed prefix (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

} // namespace qarn::text
