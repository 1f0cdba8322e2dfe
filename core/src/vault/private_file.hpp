// Files that leave the vault: backups and exported private keys.
#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <string_view>

namespace qarn::vault {

// Writes the bytes directly to the path (no temporary file): the file is
// created, or its content replaced, and its mode is forced to 0600 even
// when it existed with a wider one; a symlink at the path is not followed
// (refused). Failure: "file.write" {path} caused by
// the system error; what remains at the path after a failure part of the
// way through is whatever was written. Blocks on the write.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace qarn::vault
