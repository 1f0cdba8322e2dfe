// SFTP version 3 on the wire: packet types, a writer for request bodies and
// a bounds-checked reader for replies. Every length read from a reply is
// checked against what is left of it before anything is taken.
#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::sftp::wire {

enum Type : std::uint8_t {
    kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
    kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
    kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
    kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
    kExtended = 200, kExtendedReply = 201,
};

enum OpenFlags : std::uint32_t { kFxfRead = 0x01, kFxfWrite = 0x02, kFxfAppend = 0x04, kFxfCreat = 0x08, kFxfTrunc = 0x10 };

enum Status : std::uint32_t { kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4 };

// The largest reply accepted (OpenSSH's own message limit is 256 KiB).
inline constexpr std::uint32_t kMaxReply = 256 * 1024 + 4096;

// A request body after its id, or a whole packet.
class Writer {
  public:
    Writer& u8(std::uint8_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& str(std::string_view v);
    // An attribute block with no attributes.
    Writer& no_attrs() { return u32(0); }
    std::string take() { return std::move(m_out); }
    const std::string& bytes() const { return m_out; }

  private:
    std::string m_out;
};

// Appends u32 big-endian.
void put_u32(std::string& out, std::uint32_t v);
std::uint32_t get_u32(const unsigned char* p);

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> mtime;

    bool is_dir() const { return permissions && (*permissions & 0x4000) != 0; }
    bool is_link() const { return permissions && (*permissions & 0xF000) == 0xA000; }
};

class Reader {
  public:
    explicit Reader(std::string_view data) : m_data(data) {}
    Result<std::uint8_t> u8();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::string_view> str();
    Result<Attrs> attrs();
    std::size_t left() const { return m_data.size() - m_pos; }

  private:
    std::string_view m_data;
    std::size_t m_pos = 0;
};

// The error of a STATUS reply body ("<message>" or the code's name); none
// for SSH_FX_OK.
std::optional<AnyError> status_error(std::string_view body);
// The status code of a STATUS body (kFailure when it cannot be read).
std::uint32_t status_code(std::string_view body);
// "the server sent a malformed reply" style failure.
AnyError protocol_error(std::string_view what);

} // namespace qarn::sftp::wire
