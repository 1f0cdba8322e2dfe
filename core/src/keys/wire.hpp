// SSH wire encoding (RFC 4251 uint32, string, mpint) over byte buffers, and
// the PEM-style armour around key bodies. Internal to the keys module.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::keys {

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view text_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes bytes_of(const Secret& s) { return {s.data(), s.size()}; }

// Reads fields from a buffer it does not own. Every failure is the text
// "<what>: truncated or malformed data".
class WireReader {
  public:
    WireReader(Bytes data, std::string_view what) : m_data(data), m_what(what) {}
    Result<std::uint32_t> u32();
    Result<Bytes> string();
    Result<std::string_view> text() { return text_of(TRY(string())); }
    Result<Bytes> raw(std::size_t n);
    bool done() const { return m_pos == m_data.size(); }
    Bytes rest() const { return m_data.subspan(m_pos); }
    AnyError malformed() const;

  private:
    Bytes m_data;
    std::size_t m_pos = 0;
    std::string_view m_what;
};

// Writes fields into a wiped buffer (private and public data alike).
class WireWriter {
  public:
    void u32(std::uint32_t v);
    void string(Bytes b);
    void string(std::string_view s) { string(bytes_of(s)); }
    // An unsigned big-endian integer as an mpint: leading zeros dropped, a
    // zero byte added when the top bit is set.
    void mpint(Bytes big_endian);
    void raw(Bytes b) { m_buf.append(b.data(), b.size()); }
    const Secret& buffer() const { return m_buf; }
    Secret take() { return std::move(m_buf); }
    std::vector<std::uint8_t> take_public() const { return {m_buf.data(), m_buf.data() + m_buf.size()}; }

  private:
    Secret m_buf;
};

// A PEM-style block: the label between "-----BEGIN " and "-----", the
// "Name: value" headers (RFC 1421 style) and the decoded body.
struct Armored {
    std::string label;
    std::vector<std::pair<std::string, std::string>> headers;
    Secret body;
};

// Finds the first block with the given label in the text and decodes its
// Base64 body (white space ignored).
Result<Armored> unarmor(std::string_view text, std::string_view label);
// "-----BEGIN label-----\n", the Base64 of body in lines of `columns`, then
// "-----END label-----\n".
Secret armor(std::string_view label, Bytes body, std::size_t columns);

} // namespace qarn::keys
