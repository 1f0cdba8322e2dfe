/*
 * Reads and writes length-prefixed binary fields, and converts between key bodies and their Base64
 * text blocks. The reader moves one position through a buffer it does not own, and its reads all
 * pass through raw(), which holds the single bounds check. The writer appends to one growing
 * buffer. unarmor and armor are separate from both and leave the Base64 work to the sodium
 * wrappers.
 */
#include "keys/wire.hpp"

#include "keys/sodium_layer.hpp"

namespace qarn::keys {

AnyError WireReader::malformed() const { return AnyError::text(std::string(m_what) + ": truncated or malformed data"); }

Result<std::uint32_t> WireReader::u32() {
    const Bytes b = TRY(raw(4));
    // Each byte is widened before its shift; a plain uint8_t would become a signed int, which 24
    // bits of shift can overflow.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<Bytes> WireReader::string() {
    const std::uint32_t n = TRY(u32());
    return raw(n);
}

Result<Bytes> WireReader::raw(std::size_t n) {
    // Subtracting, where m_pos + n could wrap, is sound because m_pos never passes the size. On
    // failure the position stays put, though string() has by then consumed the length.
    if (n > m_data.size() - m_pos) return malformed();
    Bytes out = m_data.subspan(m_pos, n);
    m_pos += n;
    return out;
}

void WireWriter::u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    m_buf.append(b, 4);
}

void WireWriter::string(Bytes b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b);
}

// Bytes 00 00 80 lose their zeros, then gain one back because 0x80 would read as negative: length
// 2, bytes 00 80. Zero or empty input becomes length 0 with no bytes.
void WireWriter::mpint(Bytes big_endian) {
    std::size_t skip = 0;
    while (skip < big_endian.size() && big_endian[skip] == 0)
        ++skip;
    const Bytes digits = big_endian.subspan(skip);
    const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
    u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
    if (pad) {
        const std::uint8_t zero = 0;
        m_buf.append(&zero, 1);
    }
    raw(digits);
}

namespace {

// The text of the line starting at pos (without its line end), and the
// position of the next line.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
    std::size_t end = text.find('\n', pos);
    // On the last line next becomes the text's size, which ends the loop in unarmor.
    next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

} // namespace

Result<Armored> unarmor(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t at = text.find(begin);
    if (at == std::string_view::npos) return AnyError::text("no \"" + begin + "\" line found");
    const std::size_t stop = text.find(end, at + begin.size());
    if (stop == std::string_view::npos) return AnyError::text("no \"" + end + "\" line found");
    const std::string_view inner = text.substr(at + begin.size(), stop - at - begin.size());
    Armored out;
    out.label = std::string(label);
    std::size_t pos = 0;
    std::size_t next = 0;
    line_at(inner, 0, next); // the rest of the begin line
    pos = next;
    // RFC 1421 headers ("Name: value") come first; a blank line may end them.
    while (pos < inner.size()) {
        const std::string_view line = line_at(inner, pos, next);
        const std::size_t colon = line.find(':');
        // Base64 has no colon, so the first line without one, blank or not, ends the headers. pos
        // stays on that line, and the decoder skips the white space.
        if (colon == std::string_view::npos) break;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        pos = next;
    }
    out.body = TRY(sodium::base64_decode(inner.substr(pos)));
    return out;
}

Secret armor(std::string_view label, Bytes body, std::size_t columns) {
    Secret out;
    out.append("-----BEGIN ");
    out.append(label);
    out.append("-----\n");
    // The Base64 text is as secret as the body: it lives in a Secret too.
    const Secret b64 = sodium::base64_secret(body);
    // columns must be above 0 or i never advances. With 70 columns, 100 characters give lines of
    // 70 and 30; an empty body gives just the two marker lines.
    for (std::size_t i = 0; i < b64.size(); i += columns) {
        out.append(b64.view().substr(i, columns));
        out.append("\n");
    }
    out.append("-----END ");
    out.append(label);
    out.append("-----\n");
    return out;
}

} // namespace qarn::keys
