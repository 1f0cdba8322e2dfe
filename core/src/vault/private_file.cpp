#include "vault/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qarn::vault {

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto fail = [&](int err) {
        return UserError("file.write").with("path", path).caused_by(AnyError::from_errno(err));
    };
    // Mode 0600 applies only on creation; fchmod narrows an existing file
    // before any secret byte reaches it. A symlink at the path is refused
    // (ELOOP): it would send the bytes to a file nobody chose here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(errno);
    return ok();
}

} // namespace qarn::vault
