/*
 * Converts UUIDs between text and their 16 bytes and creates random ones. Parsing chooses the form
 * by length alone, strips any wrapper and reduces the hyphenated form to 32 hex digits, which one
 * loop then reads.
 */
#include "text/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace qarn {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
    // The length test comes first so that the fixed indexes stay in range.
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string plain;
    for (char c : s)
        if (c != '-') plain += c;
    // A hyphen anywhere beyond the four expected ones leaves fewer than 32 characters and is
    // refused here. With exactly 32, the call back into parse takes its plain-hex branch and
    // cannot recurse further.
    if (plain.size() != 32) return std::nullopt;
    return Uuid::parse(plain);
}

// Only s is folded to lower case, so prefix must already be lower-case.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view s) {
    if (s.size() == 32) {
        std::array<std::uint8_t, 16> b{};
        for (std::size_t i = 0; i < 16; ++i) {
            int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return Uuid(b);
    }
    if (s.size() == 36) return parse_hyphenated(s);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_hyphenated(s.substr(1, 36));
    if (s.size() == 45 && iequals_prefix(s, "urn:uuid:")) return parse_hyphenated(s.substr(9));
    return std::nullopt;
}

Uuid Uuid::v4() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's random source failing is not recoverable.
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant: AB
    // becomes 4B, and FF becomes BF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::string Uuid::str() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[m_bytes[i] >> 4];
        out += kHex[m_bytes[i] & 0xF];
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : m_bytes)
        if (b) return false;
    return true;
}

} // namespace qarn
