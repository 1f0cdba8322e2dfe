// The client's shared vocabulary: reply packets, the server's limits, and
// the reply callback. No libssh here, so the command layer can include it.
#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qarn::sftp {

// One reply: its type and the bytes after its id.
struct Packet {
    std::uint8_t type = 0;
    std::string body;
};

// What the server allows, from "limits@openssh.com" when offered (0: no limit given).
struct Limits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_handles = 0;
    bool offered = false;
};

using ReplyFn = std::function<void(Result<Packet>)>;
using OpenedFn = std::function<void(Result<Limits>)>;

// Channels opened since the process started, for diagnostics and tests.
unsigned channels_opened();

namespace detail {
class SftpChannel; // the worker side (sftp/channel.hpp)
} // namespace detail

} // namespace qarn::sftp
