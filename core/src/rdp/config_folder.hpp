// The private folders FreeRDP gets as its configuration folder, one per
// process: "qarn-rdp-<pid>-XXXXXX" in the temporary directory. The process
// removes its own when the desktop library unloads or the process exits
// normally; a process that ends abruptly (the window's close ends it with
// _exit) leaves its folder behind, and the next start removes the folders
// of processes that are gone. Any thread.
#pragma once

#include "error/result.hpp"

#include <chrono>
#include <filesystem>

namespace qarn::rdp {

// Makes a new folder (0700) for this process in `temp`.
Result<std::filesystem::path> make_config_folder(const std::filesystem::path& temp);

// Removes the folders in `temp` that belong to no live process: those named
// after a process id that no longer exists, and those of the older naming
// without a process id ("qarn-rdp-XXXXXX") untouched for a day. Only real
// folders of this user are removed (a link is left alone). Answers how many.
int clean_stale_config_folders(const std::filesystem::path& temp,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace qarn::rdp
