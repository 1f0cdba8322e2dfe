// The SOCKS5 handshake of a dynamic tunnel (RFC 1928), as a parser fed with
// the bytes a local client sends: only the "no authentication" method and
// the CONNECT command are served. Plain values and no I/O, so any thread
// may use it; the tunnel runner feeds it on the SSH worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qarn::tunnel {

enum class SocksErrorKind { Io, BadVersion, NoAcceptableMethod, UnsupportedCommand, UnsupportedAddressType, BadDomain };

// Why a handshake failed. `byte` is the offending byte where the kind has
// one; `io` the system's text of an Io error.
struct SocksError {
    SocksErrorKind kind = SocksErrorKind::Io;
    std::uint8_t byte = 0;
    std::string io;
    // "not SOCKS5 (version byte 4)", "client requires authentication", ...
    std::string text() const;
};

// Reply codes of the 10-byte reply.
inline constexpr std::uint8_t kSocksSucceeded = 0x00;
inline constexpr std::uint8_t kSocksHostUnreachable = 0x04;
inline constexpr std::uint8_t kSocksCommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocksAddressNotSupported = 0x08;

// 05 <code> 00 01, then bound address 0.0.0.0 and port 0: always 10 bytes.
std::string socks_reply(std::uint8_t code);

// The text form of an IPv6 address: lower-case hexadecimal, the first of the
// longest runs of two or more zero groups written as "::", and an
// IPv4-mapped address as "::ffff:" with the dotted form.
std::string ipv6_text(const std::uint8_t (&bytes)[16]);

class Socks5Handshake {
  public:
    enum class Status { NeedMore, Done, Failed };

    // Consumes from `bytes` at most what the handshake still needs (what
    // follows the request belongs to the stream) and returns how many it
    // took; appends to `reply` what is due to the client (the method
    // selection, or an error reply). Nothing is taken once it has ended.
    std::size_t feed(std::string_view bytes, std::string& reply);
    // The client's stream ended or broke before the handshake did.
    void fail_io(std::string text);

    Status status() const { return m_status; }
    // After Done: the destination the client asked for.
    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    // After Failed.
    const SocksError& error() const { return m_error; }

  private:
    enum class Stage { Greeting, Methods, Request, Length, Address, Port };
    void advance(std::string& reply);
    void fail(SocksErrorKind kind, std::uint8_t byte = 0);

    Stage m_stage = Stage::Greeting;
    Status m_status = Status::NeedMore;
    std::string m_buf;      // the bytes of the current stage
    std::size_t m_need = 2; // how many the current stage takes
    std::uint8_t m_atyp = 0;
    std::string m_host;
    std::uint16_t m_port = 0;
    SocksError m_error;
};

} // namespace qarn::tunnel
