/*
 * Picks the data folder from an environment snapshot, asking the password database only when HOME
 * gives nothing usable.
 */
#include "lib/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qarn::app {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> passwd_home() {
    // Holds the strings that pw points to, so the home path is copied out before returning.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::string(pw.pw_dir);
}

} // namespace

DataDirEnv DataDirEnv::from_process() { return {env_text("XDG_DATA_HOME"), env_text("HOME")}; }

Result<std::filesystem::path> app_data_dir(const DataDirEnv& env) {
    // An empty or relative value is not absolute and is passed over: with "data" and HOME
    // "/home/u", the result lies under /home/u/.local/share.
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute())
        return std::filesystem::path(*env.xdg_data_home) / kAppId;
    std::optional<std::string> home = env.home && !env.home->empty() ? env.home : passwd_home();
    if (!home) return AnyError::text("no home directory found for the application data folder");
    return std::filesystem::path(*home) / ".local" / "share" / kAppId;
}

} // namespace qarn::app
