// Daily session log files: terminal output cleaned of control sequences and
// appended to one file per session name and local day.
//
// Nothing here locks: every call runs with the caller's lock of the one
// LogSet held (the log commands and the flush thread). Calls block on file
// writes.
#pragma once

#include "error/result.hpp"

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::session_log {

inline constexpr std::size_t kFlushThreshold = 32 * 1024;
inline constexpr std::size_t kRetentionLimit = 4 * 1024 * 1024;
// The longest file name (in bytes) that Linux file systems take (NAME_MAX).
inline constexpr std::size_t kMaxFileName = 255;
// The longest stem beside "-YYYY-MM-DD.log".
inline constexpr std::size_t kMaxStem = kMaxFileName - 15;

struct LocalDate {
    int year = 1970, month = 1, day = 1;
    bool operator==(const LocalDate&) const = default;
};

// A moment in local time: its date and its time as "%Y-%m-%d %H:%M:%S",
// both from the one reading, so they never straddle midnight.
struct LocalMoment {
    LocalDate date;
    std::string time_text;
};
LocalMoment local_moment(std::time_t t);
LocalMoment local_now();
// The current local date.
LocalDate local_today();

// Stateful cleaner of terminal output; a sequence split across two chunks
// is still recognised.
class AnsiStripper {
public:
    enum class State { Ground, Escape, EscIntermediate, Csi, ControlString, ControlStringEscape };
    // Cleans chunk into buffer. Carriage returns cut back only text still in buffer.
    void push(std::string_view chunk, std::string& buffer);

private:
    void append(char32_t c, std::string& buffer);
    bool m_pending_cr = false;
    State m_state = State::Ground;
};

// A file-name stem for a session name: unsafe characters become "_", ends
// trimmed of spaces and dots, "session" when empty, reserved device names
// prefixed with "_". A stem longer than max_bytes is cut at a character
// boundary and ends in "~" and 16 hex digits of a digest of the whole stem,
// within max_bytes: stems that differ stay apart after the cut, and a cut
// stem never equals an uncut one (which has no "~").
std::string file_stem(std::string_view name, std::size_t max_bytes = kMaxStem);
// dir / "<stem>-YYYY-MM-DD.log", the file name at most kMaxFileName bytes.
std::filesystem::path log_path(const std::filesystem::path& dir, std::string_view name, LocalDate date);

class SessionLog {
public:
    SessionLog(std::filesystem::path dir, std::string name, LocalDate date, std::string header);
    // Appends the pending text to the file. On failure the text not yet
    // written stays pending (capped at its last 4 MiB) and "file.write"
    // {path} is returned. Bytes that reached the file are never written again.
    Result<void> flush();
    // Cleans text into the pending buffer, switching files when the day
    // changed and flushing at the threshold.
    Result<void> append(std::string_view text, LocalDate date);
    const std::filesystem::path& path() const { return m_path; }
    std::size_t pending() const { return m_buffer.size(); }

private:
    std::filesystem::path m_dir;
    std::string m_name;
    std::string m_buffer;
    std::filesystem::path m_path;
    AnsiStripper m_stripper;
};

class LogSet {
public:
    // Opens the log of key (replacing and flushing an open one, whose failure
    // is ignored), writes the header line at once and returns the file path.
    // "log.noFolder" for an empty dir; "file.write" when the header can't be
    // written (then no log exists under key).
    Result<std::filesystem::path> start(const std::string& key, std::string name, const std::filesystem::path& dir,
                                        LocalDate date, std::string_view time_text);
    // Unknown keys succeed and do nothing.
    Result<void> append(const std::string& key, std::string_view text, LocalDate date);
    // Writes the pending text of the log of key (unknown keys succeed).
    Result<void> flush(const std::string& key);
    // Removes the log and writes its pending text.
    Result<void> close(const std::string& key);
    // Flushes every log; the failures as (key, error) in key order.
    std::vector<std::pair<std::string, AnyError>> flush_all();
    bool contains(const std::string& key) const { return m_logs.count(key) != 0; }

private:
    std::map<std::string, SessionLog> m_logs;
};

} // namespace qarn::session_log
