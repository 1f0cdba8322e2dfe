/*
 * Gathers candidate shell paths from the environment and a system file, filters them and writes
 * the result as JSON. detect_shells() does the reading and shells_from() the choosing, so the
 * choice can be run on given texts. Candidates pass one at a time through consider(), which
 * appends to a shared list and compares with what is already there, so their order decides which
 * path keeps a name.
 */
#include "local/shells.hpp"

#include "json/write.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace qarn::local {
namespace {

// Login blockers and system commands that /etc/shells sometimes lists.
constexpr std::array<std::string_view, 7> kNotShells{"true", "sync", "halt", "false",
                                                     "nologin", "shutdown", "git-shell"};

// The last component of the path (a trailing "/" ignored); empty when there
// is none, as for "/" or a path ending in "..".
std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return text::sanitize_utf8(name);
}

// The error_code form turns a failed lookup, such as a denied folder, into false instead of an
// exception.
bool names_regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec); // follows symbolic links
}

// The views point into the given text and must not outlive it. "a\r\n\nb" gives "a", "" and "b"; a
// final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Comment lines and blank lines drop out at the test for a leading "/". The file is checked last,
// so a missing /bin/zsh does not claim the name and a later /usr/bin/zsh can still enter.
void consider(std::vector<ShellInfo>& out, std::string_view candidate) {
    const std::string_view path = text::trim(candidate);
    if (path.empty() || path.front() != '/') return;
    std::string name = last_component(path);
    if (name.empty()) return;
    for (std::string_view blocked : kNotShells)
        if (name == blocked) return;
    for (const ShellInfo& s : out)
        if (s.name == name) return;
    if (!names_regular_file(std::filesystem::path(std::string(path)))) return;
    out.push_back(ShellInfo{"unix:" + std::string(path), std::move(name), std::string(path), {}, ShellKind::Unix});
}

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text;
    // A shells file is a few lines; more than 1 MiB is not one.
    constexpr std::size_t kCap = 1 << 20;
    char buf[4096];
    // The last, short read fails but still delivers bytes, which gcount() reveals: 5000 bytes
    // arrive as 4096 and then 904.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(f.gcount()));
        if (text.size() > kCap) return std::nullopt;
    }
    if (f.bad()) return std::nullopt;
    return text;
}

} // namespace

const char* kind_json(ShellKind kind) {
    switch (kind) {
    case ShellKind::Pwsh: return "pwsh";
    case ShellKind::PowerShell: return "powershell";
    case ShellKind::Cmd: return "cmd";
    case ShellKind::Wsl: return "wsl";
    case ShellKind::Unix: break;
    }
    // Also catches a value outside the enum, so the result is never null.
    return "unix";
}

// The two sources are judged apart: ill-formed UTF-8 in the file discards the whole file but not
// the entry from the environment. With /usr/bin/bash in `SHELL` and /bin/bash in the file, only
// the first is listed.
std::vector<ShellInfo> shells_from(const std::optional<std::string>& shell_env,
                                   const std::optional<std::string>& shells_file) {
    std::vector<ShellInfo> out;
    if (shell_env && text::valid_utf8(*shell_env)) consider(out, *shell_env);
    if (shells_file && text::valid_utf8(*shells_file))
        for (std::string_view line : lines_of(*shells_file)) consider(out, line);
    return out;
}

std::vector<ShellInfo> detect_shells() {
    std::optional<std::string> env;
    if (const char* v = std::getenv("SHELL")) env = v;
    return shells_from(env, read_small_file("/etc/shells"));
}

std::optional<std::filesystem::path> home_dir() {
    const char* v = std::getenv("HOME");
    if (!v) return std::nullopt;
    std::filesystem::path p(v);
    std::error_code ec;
    // An empty `HOME` fails here too, as an empty path names no directory.
    if (!std::filesystem::is_directory(p, ec)) return std::nullopt;
    return p;
}

std::string shells_json(const std::vector<ShellInfo>& shells) {
    // Made an array from the start, so that no shells gives an empty list and not null.
    json::Json list = json::Json::array();
    for (const ShellInfo& s : shells) {
        json::Json o = json::Json::object();
        o["id"] = s.id;
        o["name"] = s.name;
        o["kind"] = kind_json(s.kind);
        list.push_back(std::move(o));
    }
    return json::dump_compact(list);
}

} // namespace qarn::local
