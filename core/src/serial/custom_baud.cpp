// A speed outside the B-constants goes through the kernel's termios2
// (BOTHER). Kept apart: <asm/termbits.h> and <termios.h> clash.
#include "error/result.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace qarn::serial::line {

Result<void> set_custom_baud(int fd, std::uint32_t baud) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) < 0) return AnyError::from_errno(errno, "TCGETS2");
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &t) < 0) return AnyError::from_errno(errno, "TCSETS2");
    return ok();
}

} // namespace qarn::serial::line
