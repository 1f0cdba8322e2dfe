// Whole-file rewrites that never leave a half-written target behind.
#pragma once

#include "error/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// The sibling used while writing: the extension replaced by "tmp"
// ("connections.json" -> "connections.tmp"), appended when there is none.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates missing parent folders (0700; failure: the system error alone),
// writes the bytes to the temp sibling (0600, fsync'd; failure: "file.write"
// {path: temp}), renames it over the target (failure: "file.write"
// {path: target}) and fsyncs the folder. Blocks; takes no lock: callers
// serialise writes of one file.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads a file in chunks handed to `take` in order. A missing file gives
// false when missing is MissingFile::Absent; any other failure, or a failure
// of `take`, is "file.read" {path} with the cause. Blocks.
enum class MissingFile { Error, Absent };
Result<bool> read_file_chunks(const std::filesystem::path& path, MissingFile missing,
                              const std::function<Result<void>(std::string_view)>& take);

// Reads a whole file. A missing file gives nullopt; any other failure is
// "file.read" {path} with the system error as cause.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates a folder and its missing ancestors with mode 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

} // namespace qarn
