// A whole-file rewrite for the assistant's private files (its settings,
// its chats): like write_atomic, but every write has a temporary sibling of
// its own ("<stem>.<random>.tmp", created exclusively with mode 0600 before
// the first byte), so two writes of one file never share a temporary file
// and a stale temporary file of another mode is never reused.
#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <string_view>

namespace qarn {

// Missing folders are made 0700 (failure: the system error alone); a failed
// write of the temporary file is "file.write" {path: temp}, a failed rename
// "file.write" {path: target}; the previous file stays as it was. Blocks.
Result<void> write_private(const std::filesystem::path& target, std::string_view bytes);

} // namespace qarn
