// The shells a local terminal can run, and the folder it starts in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qarn::local {

// The family of a shell; detection on Linux only ever gives Unix.
enum class ShellKind { Pwsh, PowerShell, Cmd, Wsl, Unix };
const char* kind_json(ShellKind kind);

struct ShellInfo {
    std::string id;        // "unix:" + path
    std::string name;      // last path component, ill-formed UTF-8 replaced
    std::filesystem::path path; // the candidate line as given (trimmed)
    std::vector<std::string> args;
    ShellKind kind = ShellKind::Unix;
};

// The shells of this machine: `SHELL` first, then the lines of
// "/etc/shells"; no duplicates by name, no pseudo-shells (nologin, false,
// ...), only existing regular files. Never fails. Blocks on the file system.
std::vector<ShellInfo> detect_shells();
// The same from given inputs: the value of `SHELL` (nullopt: unset) and the
// text of the shells file (nullopt: missing or unreadable).
std::vector<ShellInfo> shells_from(const std::optional<std::string>& shell_env,
                                   const std::optional<std::string>& shells_file);

// `HOME` when it is set and names an existing directory; else nullopt.
std::optional<std::filesystem::path> home_dir();

// The answer of local_shells: [{"id","name","kind"}, ...], compact.
std::string shells_json(const std::vector<ShellInfo>& shells);

} // namespace qarn::local
