/*
 * Creates this process's private folder and removes those left by processes that are gone. The two
 * halves meet in the folder name: make_config_folder writes the process id into it, and parse
 * reads it back so the clean-up can test whether that process still runs. Names that don't match
 * exactly are left alone.
 */
#include "rdp/config_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace qarn::rdp {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "qarn-rdp-";
constexpr std::size_t kRandom = 6; // mkdtemp's XXXXXX

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool random_part(std::string_view s) {
    if (s.size() != kRandom) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

enum class Kind { Foreign, Legacy, Owned };
struct Name {
    Kind kind = Kind::Foreign;
    pid_t pid = 0;
};

// "qarn-rdp-<pid>-XXXXXX", the older "qarn-rdp-XXXXXX", or anything else.
Name parse(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view rest = name.substr(kPrefix.size());
    if (random_part(rest)) return {Kind::Legacy, 0};
    std::size_t dash = rest.find('-');
    // "4321-aB3xY9" splits at its first dash into process id 4321 and a six-character random part.
    if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !random_part(rest.substr(dash + 1)))
        return {};
    long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    // Zero must not reach alive(): kill(0, 0) addresses our own process group and would succeed.
    if (pid <= 0) return {};
    return {Kind::Owned, static_cast<pid_t>(pid)};
}

// Signal 0 delivers nothing and only tests existence; EPERM means the process exists but belongs
// to someone else.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

} // namespace

Result<fs::path> make_config_folder(const fs::path& temp) {
    std::string tmpl = (temp / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) return AnyError::from_errno(errno, "creating the FreeRDP configuration folder");
    return fs::path(tmpl);
}

int clean_stale_config_folders(const fs::path& temp, std::chrono::system_clock::time_point now) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        Name name = parse(it->path().filename().string());
        if (name.kind == Kind::Foreign) continue;
        struct stat st {};
        // lstat describes a link itself, not its target, so a link fails the directory test.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (name.kind == Kind::Owned && (name.pid == ::getpid() || alive(name.pid))) continue;
        // Without a process id, age is the only sign of disuse: 23 hours keeps the folder, 24
        // removes it.
        if (name.kind == Kind::Legacy && now - std::chrono::system_clock::from_time_t(st.st_mtime) < std::chrono::hours(24))
            continue;
        std::error_code gone;
        // A folder that vanished meanwhile yields 0 and is not counted.
        if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
    }
    return removed;
}

} // namespace qarn::rdp
