/*
 * The receiving end of a SOCKS5 CONNECT handshake, working on bytes handed to it and doing no
 * socket I/O itself. feed() gathers exactly what the current stage needs, then advance() checks it
 * and sets the next stage and its size, until the status leaves NeedMore. Replies are appended to
 * the caller's string, on several failures too, so it can hold bytes to send after the handshake
 * has failed. Reaching Done appends no answer to the request: that is left to the caller.
 */
#include "tunnel/socks.hpp"

#include "text/unicode.hpp"

#include <algorithm>

namespace qarn::tunnel {

std::string SocksError::text() const {
    const std::string b = std::to_string(byte);
    switch (kind) {
    case SocksErrorKind::Io:
        return io;
    case SocksErrorKind::BadVersion:
        return "not SOCKS5 (version byte " + b + ")";
    case SocksErrorKind::NoAcceptableMethod:
        return "client requires authentication";
    case SocksErrorKind::UnsupportedCommand:
        return "SOCKS command " + b + " not supported (only CONNECT)";
    case SocksErrorKind::UnsupportedAddressType:
        return "SOCKS address type " + b + " not supported";
    case SocksErrorKind::BadDomain:
        return "invalid domain name";
    }
    return io;
}

// Version, code, a reserved zero and address type 1 (IPv4); the four address and two port bytes
// stay zero.
std::string socks_reply(std::uint8_t code) {
    std::string r(10, '\0');
    r[0] = 0x05;
    r[1] = static_cast<char>(code);
    r[3] = 0x01;
    return r;
}

std::string ipv6_text(const std::uint8_t (&bytes)[16]) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first longest run of at least two zero groups.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // Strictly longer, so the first of equal runs wins: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as 0, not shortened.
    if (best_len < 2) best = -1;
    static const char* hex = "0123456789abcdef";
    auto group_text = [&](std::uint16_t g) {
        std::string s;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (g >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is always written, so 0 gives "0" and
            // 0x00a0 gives "a0".
            if (d || started || shift == 0) {
                s += hex[d];
                started = true;
            }
        }
        return s;
    };
    // ::ffff:a.b.c.d
    if (best == 0 && best_len == 5 && groups[5] == 0xffff) {
        return "::ffff:" + std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
               std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i takes the last step: for all zeros i goes to 7, then 8, and the
            // text is "::".
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += group_text(groups[i]);
    }
    return out;
}

void Socks5Handshake::fail(SocksErrorKind kind, std::uint8_t byte) {
    m_status = Status::Failed;
    m_error = SocksError{kind, byte, {}};
}

// Only an unfinished handshake can fail this way; an earlier Done or Failed, with its error,
// stands.
void Socks5Handshake::fail_io(std::string text) {
    if (m_status != Status::NeedMore) return;
    m_status = Status::Failed;
    m_error = SocksError{SocksErrorKind::Io, 0, std::move(text)};
}

// Returns how many bytes were used. Anything after the port is not taken and still belongs to the
// caller, such as data a client sent early.
std::size_t Socks5Handshake::feed(std::string_view bytes, std::string& reply) {
    std::size_t taken = 0;
    while (m_status == Status::NeedMore) {
        // A stage may need zero bytes (no methods offered, or an empty name); it then advances at
        // once, without waiting for input.
        if (m_buf.size() < m_need) {
            std::size_t n = std::min(m_need - m_buf.size(), bytes.size() - taken);
            if (n == 0) break;
            m_buf.append(bytes.substr(taken, n));
            taken += n;
            if (m_buf.size() < m_need) break;
        }
        advance(reply);
    }
    return taken;
}

// One stage's bytes are all there: check them and set up the next stage.
void Socks5Handshake::advance(std::string& reply) {
    // Through uint8_t, because a plain char may be signed and 0xff would turn negative.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(m_buf[i]); };
    auto next = [&](Stage stage, std::size_t need) {
        m_stage = stage;
        m_need = need;
    };
    switch (m_stage) {
    case Stage::Greeting:
        if (byte(0) != 5) return fail(SocksErrorKind::BadVersion, byte(0));
        next(Stage::Methods, byte(1));
        break;
    case Stage::Methods:
        // Method 0, no authentication, is the only one accepted; an empty list ends here too.
        if (m_buf.find('\0') == std::string::npos) {
            reply += "\x05\xff";
            return fail(SocksErrorKind::NoAcceptableMethod);
        }
        // The explicit length keeps the zero byte, which would otherwise end the literal.
        reply.append("\x05\x00", 2);
        next(Stage::Request, 4);
        break;
    case Stage::Request:
        if (byte(0) != 5) return fail(SocksErrorKind::BadVersion, byte(0));
        if (byte(1) != 1) {
            reply += socks_reply(kSocksCommandNotSupported);
            return fail(SocksErrorKind::UnsupportedCommand, byte(1));
        }
        m_atyp = byte(3);
        if (m_atyp == 1) {
            next(Stage::Address, 4);
        } else if (m_atyp == 3) {
            next(Stage::Length, 1);
        } else if (m_atyp == 4) {
            next(Stage::Address, 16);
        } else {
            reply += socks_reply(kSocksAddressNotSupported);
            return fail(SocksErrorKind::UnsupportedAddressType, m_atyp);
        }
        break;
    case Stage::Length:
        // Length 0 leads to an empty name, refused in the Address stage.
        next(Stage::Address, byte(0));
        break;
    case Stage::Address:
        if (m_atyp == 1) {
            m_host = std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." + std::to_string(byte(2)) + "." +
                     std::to_string(byte(3));
        } else if (m_atyp == 4) {
            std::uint8_t a[16];
            // Exactly 16 bytes are buffered here, as m_need was 16 for this type.
            std::copy(m_buf.begin(), m_buf.end(), a);
            m_host = ipv6_text(a);
        } else if (m_buf.empty() || !text::valid_utf8(m_buf) || m_buf.find('\0') != std::string::npos) {
            // A NUL passes the UTF-8 check, but the SSH library cuts the name
            // there: "127.0.0.1\0.evil.example" would reach 127.0.0.1 while
            // the rule's error and log named the whole text.
            reply += socks_reply(kSocksAddressNotSupported);
            return fail(SocksErrorKind::BadDomain);
        } else {
            m_host = m_buf;
        }
        next(Stage::Port, 2);
        break;
    case Stage::Port:
        // High byte first: 0x01 0xbb gives 443.
        m_port = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
        m_status = Status::Done;
        break;
    }
    // Each stage indexes its bytes from 0. Failures return before this, and feed() then stops on
    // the status.
    m_buf.clear();
}

} // namespace qarn::tunnel
