// save_text_file: the page saves a terminal's text to a file the user chose.
#include "lib/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qarn::app {
namespace {

// Straight to the file (no temporary, no rename): the user picked it in a
// save dialog and expects exactly that file replaced. The folder must exist.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view contents) {
    auto fail = [&](int err) {
        return UserError("file.write").with("path", path).caused_by(AnyError::from_errno(err));
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(errno);
    return ok();
}

Answer cmd_save_text_file(Call& call) {
    auto path = QARN_NEED(call.args().path("path"));
    std::string contents = QARN_NEED(call.args().text("contents"));
    auto written = write_whole_file(path, contents);
    if (!written) return Answer::failure(std::move(written).take_error());
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"save_text_file", cmd_save_text_file},
};

} // namespace

std::span<const Command> file_commands() { return kCommands; }

} // namespace qarn::app
