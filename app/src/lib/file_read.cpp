#include "lib/file_read.hpp"

#include "store/atomic_file.hpp"

namespace qarn::app {

Result<Secret> read_whole_file(const std::filesystem::path& path) {
    Secret out;
    auto take = [&](std::string_view chunk) {
        out.append(chunk);
        return ok();
    };
    TRY(read_file_chunks(path, MissingFile::Error, take));
    return out;
}

} // namespace qarn::app
