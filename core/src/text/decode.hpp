// Turning the bytes of a text file of unknown encoding into UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qarn::text {

// By the first bytes: FF FE / FE FF (at least two bytes) is UTF-16 LE / BE
// after the mark, a last odd byte dropped, unpaired surrogates as U+FFFD;
// EF BB BF (at least three bytes) is UTF-8 after the mark, ill-formed
// sequences as U+FFFD. Otherwise valid UTF-8 stays as it is, and anything
// else is read as ISO 8859-1, every byte one character. Never fails.
std::string decode_text(std::string_view bytes);
// The same, taking the bytes: text that stays as it is is handed back
// without a copy.
std::string decode_text(std::string&& bytes);

// UTF-16 code units from bytes in the given order; unpaired surrogates
// become U+FFFD and a last odd byte is dropped.
enum class ByteOrder { Little, Big };
std::string utf16_to_utf8(std::string_view bytes, ByteOrder order);
// The same, but nullopt when there is an unpaired surrogate: for peers
// whose text must be well-formed UTF-16.
std::optional<std::string> strict_utf16_to_utf8(std::string_view bytes, ByteOrder order);

} // namespace qarn::text
