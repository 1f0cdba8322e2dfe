/*
 * Gathers a file's chunks into one Secret; a missing file is an error, and a failed read returns
 * no partial content.
 */
#include "lib/file_read.hpp"

#include "store/atomic_file.hpp"

namespace qarn::app {

Result<Secret> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Secret out;
    auto take = [&](std::string_view chunk) {
        out.append(chunk);
        return ok();
    };
    TRY(read_file_chunks(path, MissingFile::Error, max_bytes, take));
    return out;
}

} // namespace qarn::app
