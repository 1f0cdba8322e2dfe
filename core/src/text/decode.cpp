/*
 * Turns raw file or peer bytes into UTF-8. The view overload of decode_text picks a decoder from
 * the leading mark, then falls back to valid UTF-8 and last to ISO 8859-1. Both UTF-16 entry
 * points share one loop and differ only in how it treats an unpaired surrogate.
 */
#include "text/decode.hpp"

#include "text/unicode.hpp"

namespace qarn::text {

namespace {

enum class Unpaired { Replace, Refuse };

std::optional<std::string> from_utf16(std::string_view bytes, ByteOrder order, Unpaired unpaired) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char32_t {
        auto b0 = static_cast<unsigned char>(bytes[2 * i]), b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
        return order == ByteOrder::Little ? (b1 << 8 | b0) : (b0 << 8 | b1);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = unit(i);
        // A high surrogate joins only a low one right after it: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. Otherwise only the high unit is consumed, so the next unit is still
        // decoded by itself.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char32_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        bool lone = u >= 0xD800 && u <= 0xDFFF;
        if (lone && unpaired == Unpaired::Refuse) return std::nullopt;
        append_utf8(out, lone ? 0xFFFD : u);
    }
    return out;
}

} // namespace

std::string utf16_to_utf8(std::string_view bytes, ByteOrder order) {
    // Dereferencing is sound because Replace never takes the nullopt path.
    return *from_utf16(bytes, order, Unpaired::Replace);
}

std::optional<std::string> strict_utf16_to_utf8(std::string_view bytes, ByteOrder order) {
    return from_utf16(bytes, order, Unpaired::Refuse);
}

std::string decode_text(std::string_view bytes) {
    if (bytes.size() >= 2) {
        if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes.substr(2), ByteOrder::Little);
        if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes.substr(2), ByteOrder::Big);
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return sanitize_utf8(bytes.substr(3));
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes)
        append_utf8(out, b); // ISO 8859-1: byte value = code point
    return out;
}

std::string decode_text(std::string&& bytes) {
    const bool marked =
        bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xEF\xBB\xBF");
    // The mark has to be tested first: EF BB BF is itself valid UTF-8, so validity alone would
    // hand the text back with its mark.
    if (!marked && valid_utf8(bytes)) return std::move(bytes);
    return decode_text(std::string_view(bytes));
}

} // namespace qarn::text
