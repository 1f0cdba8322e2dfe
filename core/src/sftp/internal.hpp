// Helpers shared by the operations of Sftp (sftp/*.cpp only).
#pragma once

#include "sftp/reader.hpp"
#include "sftp/sftp.hpp"

#include <span>

namespace qarn::sftp {

// STAT of a path in the server's bytes.
Result<wire::Attrs> stat_path(const Sftp& s, std::string_view wire_path);
// The handle of an OPEN or OPENDIR reply, or its failure.
Result<std::string> handle_reply(const Packet& reply);
// A directory of more entries than this is refused rather than held in memory.
inline constexpr std::size_t kMaxEntries = 500000;
// Nor one whose names take more than this, each counted twice (its name and
// its path, which holds the folder's path too).
inline constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

struct RawEntry {
    std::string name; // the server's bytes
    wire::Attrs attrs;
};
// The entries of one NAME reply to a READDIR in `dir`, "." and ".." left
// out, appended to `out`; `bytes` counts their names against kMaxBytes.
// Whether any was added, or why the reply is refused.
Result<bool> add_dir_names(std::string_view body, std::string_view dir, std::vector<RawEntry>& out,
                           std::size_t& bytes);
// Directories first, then the lower-cased names as bytes; stable.
void sort_entries(std::vector<RemoteEntry>& entries);

// Writes a remote file with up to `kInFlight` WRITE requests out.
class RemoteWriter {
  public:
    static constexpr std::size_t kInFlight = 64;
    RemoteWriter(const Sftp& s, std::string handle) : m_sftp(s), m_handle(std::move(handle)) {}
    // Sends every byte (their answers may still be out). Blocks while
    // too many are out.
    Result<void> write(std::string_view data);
    // Awaits every answer, then CLOSE and its answer.
    Result<void> finish();

  private:
    Result<void> await_one();
    const Sftp& m_sftp;
    std::string m_handle;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    std::uint64_t m_offset = 0;
    std::size_t m_out = 0;
};

} // namespace qarn::sftp
