/*
 * Writes terminal output as plain text to log files named after the session and the local date.
 * LogSet finds a SessionLog by key; its append() passes text through AnsiStripper into a buffer,
 * and flush() appends that buffer to the file. The buffer holds what has not reached the file yet,
 * so text survives a failed write up to a size limit. A new date switches files after the pending
 * text has been flushed to the old one. No method here takes a lock, so calls on one LogSet must
 * not overlap.
 */
#include "session_log/session_log.hpp"

#include "store/atomic_file.hpp"
#include "text/unicode.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qarn::session_log {
namespace fs = std::filesystem;

namespace {

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string date_text(LocalDate d) {
    std::string y = std::to_string(d.year);
    while (y.size() < 4) y.insert(y.begin(), '0');
    return y + "-" + two(d.month) + "-" + two(d.day);
}

// Compares the whole stem without regard to ASCII case with the device names that Windows
// reserves: "com1" matches, "COM0" and "COM10" do not.
bool is_reserved_stem(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Keeps the last kRetentionLimit bytes at most, cut at a character boundary.
void cap_pending(std::string& buffer) {
    if (buffer.size() <= kRetentionLimit) return;
    // The oldest text is given up. If the cut falls inside a UTF-8 character, it moves forward
    // past the continuation bytes, so slightly less than the limit may remain.
    std::size_t cut = buffer.size() - kRetentionLimit;
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
    buffer.erase(0, cut);
}

// "~" and the first 8 bytes of the stem's SHA-256 in hex.
std::string digest_mark(std::string_view stem) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(stem.data()), stem.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    // The mark is always 17 bytes: "~" and two hex digits, high half first, for each of 8 bytes
    // (0x3F gives "3f").
    std::string out = "~";
    for (int i = 0; i < 8; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// A stem too long for a file name: its beginning, cut at a character
// boundary and trimmed of spaces and dots, then its digest mark. The stem
// is valid UTF-8 (what file_stem keeps is whole characters).
std::string shortened(const std::string& stem, std::size_t max_bytes) {
    // The digest covers the whole stem, so long names that differ only near the end still get
    // different files. With max_bytes 240, up to 223 bytes of the stem stay in front of the
    // 17-byte mark.
    std::string mark = digest_mark(stem);
    std::size_t keep = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
    // stem[keep] is the first byte to be dropped; while it is a continuation byte, the cut moves
    // back so that the split character goes as a whole.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    std::string out = stem.substr(0, keep);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out + mark;
}

} // namespace

LocalMoment local_moment(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1. Date and text
    // come from the same breakdown and cannot disagree around midnight.
    LocalDate date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    return {date, date_text(date) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec)};
}

LocalMoment local_now() { return local_moment(std::time(nullptr)); }

LocalDate local_today() { return local_now().date; }

// Each character outside the allowed set becomes one "_", path separators included, so the result
// names a single file: "../x" becomes ".._x" and, after trimming, "_x".
std::string file_stem(std::string_view name, std::size_t max_bytes) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        char32_t c = text::decode_one(name, i);
        if (c == ' ' || c == '-' || c == '.' || c == '_' || text::is_alphanumeric(c)) {
            out.append(name.substr(start, i - start));
        } else {
            out += '_';
        }
    }
    std::size_t b = out.find_first_not_of(" .");
    // Nothing is left but spaces and dots, or the name was empty.
    if (b == std::string::npos) return "session";
    std::size_t e = out.find_last_not_of(" .");
    out = out.substr(b, e - b + 1);
    // Comes after trimming, since "CON." only turns into a reserved name there, and before the
    // length test, so that the added "_" is counted.
    if (is_reserved_stem(out)) out.insert(out.begin(), '_');
    if (out.size() > max_bytes) return shortened(out, max_bytes);
    return out;
}

fs::path log_path(const fs::path& dir, std::string_view name, LocalDate date) {
    // The suffix is 15 bytes up to the year 9999; the stem takes what is left.
    std::string suffix = "-" + date_text(date) + ".log";
    return dir / (file_stem(name, kMaxFileName - suffix.size()) + suffix);
}

// A carriage return only sets m_pending_cr; the line is removed when the next visible character
// arrives. "50%\r80%" thus leaves "80%", while "abc\r\n" keeps "abc" because the newline clears
// the flag first. The removal takes the whole line in the buffer, even when the new text is
// shorter.
void AnsiStripper::append(char32_t c, std::string& buffer) {
    if (m_pending_cr) {
        std::size_t nl = buffer.rfind('\n');
        buffer.resize(nl == std::string::npos ? 0 : nl + 1);
        m_pending_cr = false;
    }
    text::append_utf8(buffer, c);
}

// The state lives in the object, so an escape sequence split between two chunks is still removed
// as one.
void AnsiStripper::push(std::string_view chunk, std::string& buffer) {
    for (std::size_t i = 0; i < chunk.size();) {
        char32_t c = text::decode_one(chunk, i);
        switch (m_state) {
        case State::Ground:
            if (c == 0x08) {
                // A backspace deletes the last character, going back over UTF-8 continuation bytes
                // to its first byte, and stops at the start of the line.
                if (!buffer.empty() && buffer.back() != '\n') {
                    std::size_t k = buffer.size() - 1;
                    while (k > 0 && (static_cast<unsigned char>(buffer[k]) & 0xC0) == 0x80) --k;
                    buffer.resize(k);
                }
            } else if (c == '\n') {
                m_pending_cr = false;
                buffer += '\n';
            } else if (c == '\r') {
                m_pending_cr = true;
            } else if (c == 0x1B) {
                m_state = State::Escape;
            } else if (c == '\t' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
                // Tabs and visible characters are kept; the remaining control codes, DEL and 0x80
                // to 0x9F included, fall through and vanish.
                append(c, buffer);
            }
            break;
        case State::Escape:
        case State::ControlStringEscape:
            // An ESC inside a control string shares these rules: in the usual ending, ESC and a
            // backslash, the backslash matches none of the introducers and leads back to Ground,
            // while ESC "[" starts a new sequence.
            if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') m_state = State::ControlString;
            else if (c == '[') m_state = State::Csi;
            else if (c >= 0x20 && c <= 0x2F) m_state = State::EscIntermediate;
            else m_state = State::Ground;
            break;
        case State::EscIntermediate:
            if (!(c >= 0x20 && c <= 0x2F)) m_state = State::Ground;
            break;
        case State::Csi:
            // Parameters are skipped up to the final byte: in ESC "[1;31m" the "m" ends it. The
            // opening "[" lies in the same range but was already consumed in the Escape state.
            if (c >= 0x40 && c <= 0x7E) m_state = State::Ground;
            else if (c == 0x1B) m_state = State::Escape;
            break;
        case State::ControlString:
            // BEL or the single-character string terminator 0x9C ends the string, so a window
            // title never reaches the log.
            if (c == 0x07 || c == 0x9C) m_state = State::Ground;
            else if (c == 0x1B) m_state = State::ControlStringEscape;
            break;
        }
    }
}

// The path is built from the members because the parameters have been moved from; m_dir and m_name
// must therefore be declared before m_path. The header becomes the first pending text.
SessionLog::SessionLog(fs::path dir, std::string name, LocalDate date, std::string header)
    : m_dir(std::move(dir)), m_name(std::move(name)), m_buffer(std::move(header)),
      m_path(log_path(m_dir, m_name, date)) {}

Result<void> SessionLog::flush() {
    // With nothing pending, no folder or file is created.
    if (m_buffer.empty()) return ok();
    const fs::path parent = m_path.parent_path();
    if (auto made = create_private_dirs(parent); !made.ok()) {
        cap_pending(m_buffer);
        return UserError("file.write").with("path", parent).caused_by(std::move(made).take_error());
    }
    auto fail = [&](int err) {
        cap_pending(m_buffer);
        return UserError("file.write").with("path", m_path).caused_by(AnyError::from_errno(err));
    };
    // Opened anew for each flush and only appended to, so a log started again on the same day
    // continues its file, and one removed in between is created again.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    std::size_t written = 0;
    while (written < m_buffer.size()) {
        ssize_t n = ::write(fd, m_buffer.data() + written, m_buffer.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            // What reached the file is not pending any more.
            m_buffer.erase(0, written);
            return fail(err);
        }
        written += static_cast<std::size_t>(n);
    }
    // Cleared before close(), so an error from close() is reported without the text being written
    // a second time by the next flush.
    m_buffer.clear();
    if (::close(fd) != 0) return UserError("file.write").with("path", m_path).caused_by(AnyError::from_errno(errno));
    return ok();
}

Result<void> SessionLog::append(std::string_view text, LocalDate date) {
    fs::path today = log_path(m_dir, m_name, date);
    if (today != m_path) {
        // The pending text belongs to the earlier date and must go out while m_path still names
        // that file.
        TRY(flush());
        m_path = std::move(today);
    }
    m_stripper.push(text, m_buffer);
    // Smaller amounts stay in memory until a later append, flush or close.
    if (m_buffer.size() >= kFlushThreshold) return flush();
    return ok();
}

Result<fs::path> LogSet::start(const std::string& key, std::string name, const fs::path& dir, LocalDate date,
                               std::string_view time_text) {
    if (dir.empty()) return UserError("log.noFolder");
    // The old log is written out first: with the same name and date both use one file, and its
    // last text has to stand before the new header.
    if (auto old = m_logs.find(key); old != m_logs.end()) {
        (void)old->second.flush(); // the old log's pending text is given up on failure
        m_logs.erase(old);
    }
    std::string header = "--- Qarnview: " + name + ", " + std::string(time_text) + " ---\n";
    SessionLog log(dir, std::move(name), date, std::move(header));
    // Writes the header at once, so a folder that cannot be written to fails the start and no log
    // is registered.
    TRY(log.flush());
    fs::path path = log.path();
    m_logs.emplace(key, std::move(log));
    return path;
}

Result<void> LogSet::append(const std::string& key, std::string_view text, LocalDate date) {
    auto it = m_logs.find(key);
    // A session without a log is normal, so an unknown key succeeds and does nothing.
    if (it == m_logs.end()) return ok();
    return it->second.append(text, date);
}

Result<void> LogSet::flush(const std::string& key) {
    auto it = m_logs.find(key);
    if (it == m_logs.end()) return ok();
    return it->second.flush();
}

Result<void> LogSet::close(const std::string& key) {
    auto it = m_logs.find(key);
    if (it == m_logs.end()) return ok();
    // Taken out of the map before the flush, so the log is closed even when writing fails; the
    // error is returned and the pending text goes with the object.
    SessionLog log = std::move(it->second);
    m_logs.erase(it);
    return log.flush();
}

std::vector<std::pair<std::string, AnyError>> LogSet::flush_all() {
    std::vector<std::pair<std::string, AnyError>> failures;
    // A failure does not stop the loop, and the failed log stays registered with its pending text
    // for a later try.
    for (auto& [key, log] : m_logs)
        if (auto r = log.flush(); !r.ok()) failures.emplace_back(key, std::move(r).take_error());
    return failures;
}

} // namespace qarn::session_log
