// Reading a whole file the user named (a backup, a private key).
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"

#include <filesystem>

namespace qarn::app {

// The bytes of a regular file of at most max_bytes in a wiped buffer.
// "file.read" {path} caused by the system error, "not a regular file (a
// FIFO)" and the like, or "the file is larger than 1 MiB". Never waits on a
// FIFO; blocks on the read.
Result<Secret> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

} // namespace qarn::app
