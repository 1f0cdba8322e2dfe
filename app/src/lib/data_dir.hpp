// The per-user application data folder.
#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::app {

inline constexpr std::string_view kAppId = "com.qarnvale.app";
inline constexpr std::string_view kProductName = "Qarnview";
// The project version, configured once in the top-level CMakeLists.
inline constexpr std::string_view kVersion = QARN_APP_VERSION;

// What the data folder depends on; from_process() reads the environment.
struct DataDirEnv {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    static DataDirEnv from_process();
};

// $XDG_DATA_HOME/<id> when that is an absolute path, else
// $HOME/.local/share/<id> (the password database's home when HOME is unset
// or empty). Fails when no home folder can be found. Creates nothing.
Result<std::filesystem::path> app_data_dir(const DataDirEnv& env);

} // namespace qarn::app
