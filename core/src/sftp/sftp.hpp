// Sftp: the SFTP client of one SSH session, shared by every file command of
// that session (SshSession::sftp hands it out). A cheap handle; every
// operation waits until its replies are in: in a fiber (runtime::
// spawn_fiber) that parks the fiber and holds no thread, elsewhere it
// blocks the calling thread. Any number may run at once: each awaits only
// its own replies.
//
// Remote paths are texts. A name the server sent that is not valid UTF-8
// travels as text with each stray byte b carried as the private-use
// character U+F700+b, and so do the bytes of any U+F780..U+F7FF the name
// really holds (wire_path turns them back into the server's bytes and
// refuses any other text), so each text reaches exactly one remote name;
// shown_name() gives the form with U+FFFD for display.
#pragma once

#include "error/result.hpp"
#include "runtime/fiber.hpp"
#include "sftp/types.hpp"
#include "sftp/wire.hpp"
#include "ssh/session.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarn::sftp {

struct RemoteEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_link = false;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> modified;
    std::optional<std::uint32_t> mode;
};

struct Listing {
    std::string path;
    std::vector<RemoteEntry> entries;
};

// Compact JSON with the keys path, entries / name, path, isDir, isLink, size, modified, mode.
std::string to_json(const Listing& listing);

// Directory and name joined with exactly one "/" unless the directory
// already ends in one; an empty directory gives "/" + name.
std::string join(std::string_view dir, std::string_view name);
// Text path -> the server's bytes, and the server's bytes -> text path, one
// to one. wire_path refuses a NUL (the server would cut the name there), a
// text that is not UTF-8, and carried characters that spell valid UTF-8 (a
// second text for a name that has its own).
Result<std::string> wire_path(std::string_view text);
std::string text_path(std::string_view bytes);
// A text path or name for display: the server's bytes, stray ones as U+FFFD.
std::string shown_name(std::string_view text);

// Called with done and total for one file (see transfer.cpp for the throttle).
using Reporter = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Makes the reporter of one file: display name, 1-based index, count.
using ReporterMaker = std::function<Reporter(const std::string& file, std::uint64_t index, std::uint64_t count)>;

// The connection-independent part of the client, kept in the session's slot.
struct Core {
    std::weak_ptr<detail::SftpChannel> channel; // worker thread only
    Limits limits;
    std::uint32_t read_len = 32768;  // bytes per READ request
    std::uint32_t write_len = 32768; // bytes per WRITE request
};

// Replies of one caller's requests, each tagged by the caller.
class Mailbox {
  public:
    void put(std::uint64_t tag, Result<Packet> reply);
    // The next reply, or a time-out error after `limit`.
    std::pair<std::uint64_t, Result<Packet>> take(std::chrono::milliseconds limit);

  private:
    std::mutex m_mutex;
    runtime::Condition m_cv;
    std::deque<std::pair<std::uint64_t, Result<Packet>>> m_replies;
};

struct Request {
    std::uint64_t tag = 0;
    std::uint8_t type = 0;
    std::string body;
    std::uint32_t reply_cap = wire::kMaxReply;
};

enum class IsDir { No, Yes };

// Answers to wait for before a request counts as lost.
inline constexpr std::chrono::seconds kReplyLimit{120};

class Sftp {
  public:
    Sftp(ssh::SshSession session, std::shared_ptr<const Core> core)
        : m_session(std::move(session)), m_core(std::move(core)) {}

    // Listing of a directory: "sftp.open" {path} when it cannot be
    // resolved, "sftp.list" {path} when it cannot be read.
    Result<Listing> list(std::string_view path);
    // Copies each remote file into local_dir under its last path segment.
    Result<void> download(const std::vector<std::string>& remote_paths, const std::filesystem::path& local_dir,
                          const ReporterMaker& make_reporter);
    // Copies each local file into remote_dir under its file name.
    Result<void> upload(const std::vector<std::filesystem::path>& local_paths, std::string_view remote_dir,
                        const ReporterMaker& make_reporter);
    Result<void> create_dir(std::string_view path);
    Result<void> rename(std::string_view from, std::string_view to);
    Result<void> remove(std::string_view path, IsDir is_dir);

    // Low level. Sends the requests in one batch; each reply lands in the
    // mailbox under its tag (an error when the session or channel ended).
    void send(std::vector<Request> requests, const std::shared_ptr<Mailbox>& mailbox) const;
    // One request and its reply.
    Result<Packet> call(std::uint8_t type, std::string body, std::uint32_t reply_cap = wire::kMaxReply) const;
    // One request whose answer must be STATUS OK.
    Result<void> call_status(std::uint8_t type, std::string body) const;
    // CLOSE without waiting for the reply.
    void close_handle(std::string handle) const;
    const Core& core() const { return *m_core; }

  private:
    ssh::SshSession m_session;
    std::shared_ptr<const Core> m_core;
};

} // namespace qarn::sftp
