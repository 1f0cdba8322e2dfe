// Reading a whole file the user named (a backup, a private key).
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"

#include <filesystem>

namespace qarn::app {

// The file's bytes in a wiped buffer. "file.read" {path} caused by the
// system error. Blocks on the read.
Result<Secret> read_whole_file(const std::filesystem::path& path);

} // namespace qarn::app
