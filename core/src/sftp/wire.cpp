/*
 * Builds SFTP request bodies and takes replies apart. Integers travel big-endian and a string is
 * its byte count followed by its bytes, so calls must follow the packet's field order. Reader
 * keeps one position that successful reads move forward, and TRY hands a failed read's error
 * straight up. The status functions read a STATUS body through it.
 */
#include "sftp/wire.hpp"

namespace qarn::sftp::wire {

void put_u32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

// Needs four readable bytes, which Reader::u32 checks first. The top byte is widened before its
// shift, as an int cannot hold 0x80 shifted by 24. Bytes 00 00 01 02 give 258.
std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Writer& Writer::u8(std::uint8_t v) {
    m_out.push_back(static_cast<char>(v));
    return *this;
}
Writer& Writer::u32(std::uint32_t v) {
    put_u32(m_out, v);
    return *this;
}
Writer& Writer::u64(std::uint64_t v) {
    put_u32(m_out, static_cast<std::uint32_t>(v >> 32));
    put_u32(m_out, static_cast<std::uint32_t>(v));
    return *this;
}
Writer& Writer::str(std::string_view v) {
    put_u32(m_out, static_cast<std::uint32_t>(v.size()));
    m_out.append(v);
    return *this;
}

AnyError protocol_error(std::string_view what) {
    return AnyError::text("the SFTP server sent a malformed reply (" + std::string(what) + ")");
}

Result<std::uint8_t> Reader::u8() {
    if (left() < 1) return protocol_error("short reply");
    return static_cast<std::uint8_t>(m_data[m_pos++]);
}

Result<std::uint32_t> Reader::u32() {
    if (left() < 4) return protocol_error("short reply");
    auto v = get_u32(reinterpret_cast<const unsigned char*>(m_data.data() + m_pos));
    m_pos += 4;
    return v;
}

Result<std::uint64_t> Reader::u64() {
    std::uint64_t hi = TRY(u32());
    std::uint64_t lo = TRY(u32());
    return (hi << 32) | lo;
}

// The view points into the reader's data, which must outlive it. After a refused length the
// position stays behind the prefix, so the read cannot simply be repeated.
Result<std::string_view> Reader::str() {
    std::uint32_t n = TRY(u32());
    if (n > left()) return protocol_error("string longer than its reply");
    auto v = m_data.substr(m_pos, n);
    m_pos += n;
    return v;
}

// Flag bits say which fields follow, in this fixed order. Owner and group ids, the access time and
// the extended pairs are read and dropped, or the next field would be read from the wrong place.
// With 20 bytes left, at most two pairs pass the check.
Result<Attrs> Reader::attrs() {
    Attrs a;
    std::uint32_t flags = TRY(u32());
    if (flags & 0x1) a.size = TRY(u64());
    if (flags & 0x2) {
        TRY(u32());
        TRY(u32());
    }
    if (flags & 0x4) a.permissions = TRY(u32());
    if (flags & 0x8) {
        TRY(u32());
        a.mtime = TRY(u32());
    }
    if (flags & 0x80000000u) {
        std::uint32_t count = TRY(u32());
        // Each pair takes at least 8 bytes, so the count is bounded by the reply.
        if (count > left() / 8) return protocol_error("too many extended attributes");
        for (std::uint32_t i = 0; i < count; ++i) {
            TRY(str());
            TRY(str());
        }
    }
    return a;
}

namespace {

const char* status_name(std::uint32_t code) {
    switch (code) {
    case kEof: return "end of file";
    case kNoSuchFile: return "no such file";
    case kPermissionDenied: return "permission denied";
    case kFailure: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return "unknown error";
    }
}

} // namespace

std::uint32_t status_code(std::string_view body) {
    Reader r(body);
    auto code = r.u32();
    return code.ok() ? code.value() : std::uint32_t{kFailure};
}

// The server's own text wins; a missing or empty one falls back to status_name, so code 2 without
// a message reads "no such file". An unreadable code is itself an error, not success.
std::optional<AnyError> status_error(std::string_view body) {
    Reader r(body);
    auto code = r.u32();
    if (!code.ok()) return code.error();
    if (*code == kOk) return std::nullopt;
    auto message = r.str();
    std::string text = message.ok() && !message->empty() ? std::string(*message) : status_name(*code);
    return AnyError::text(text);
}

} // namespace qarn::sftp::wire
