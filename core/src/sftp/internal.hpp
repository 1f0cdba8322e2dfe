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
