/*
 * Opens a serial device and moves bytes through its descriptor. open() checks, claims and
 * configures the device; apply() turns the options into termios flags and leaves rates without a
 * B-constant to set_custom_baud(). The descriptor is non-blocking, so read() and write_some() wait
 * in poll() and drain() in short sleeps, each bounded so that callers can look at a stop flag in
 * between. Nothing is remembered between calls except what the kernel holds for the open line,
 * which a descriptor from clone() shares.
 */
#include "serial/line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qarn::serial::line {

// In custom_baud.cpp: the kernel's termios2 cannot share a file with <termios.h>.
Result<void> set_custom_baud(int fd, std::uint32_t baud);

namespace {

// Reads errno at the moment of the call, so it must come directly after the failed system call.
AnyError errno_error(std::string_view what) { return AnyError::from_errno(errno, what); }

speed_t standard_speed(std::uint32_t baud) {
    switch (baud) {
    case 50: return B50; case 75: return B75; case 110: return B110; case 134: return B134;
    case 150: return B150; case 200: return B200; case 300: return B300; case 600: return B600;
    case 1200: return B1200; case 1800: return B1800; case 2400: return B2400; case 4800: return B4800;
    case 9600: return B9600; case 19200: return B19200; case 38400: return B38400; case 57600: return B57600;
    case 115200: return B115200; case 230400: return B230400; case 460800: return B460800;
    case 500000: return B500000; case 576000: return B576000; case 921600: return B921600;
    case 1000000: return B1000000; case 1152000: return B1152000; case 1500000: return B1500000;
    case 2000000: return B2000000; case 2500000: return B2500000; case 3000000: return B3000000;
    case 3500000: return B3500000; case 4000000: return B4000000;
    // B0 marks "no constant for this rate": 250000 ends here and apply() sends it to
    // set_custom_baud(). As a real termios speed B0 means hang up, so apply() does not set it.
    default: return B0;
    }
}

tcflag_t size_flag(std::uint8_t bits) {
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// Starts from the device's current settings and changes only what a raw line needs, so fields not
// touched here keep their values.
Result<void> apply(int fd, const SerialOptions& o) {
    struct termios t {};
    if (::tcgetattr(fd, &t) < 0) return errno_error("tcgetattr");
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem status lines, so a missing carrier does not hang up the line; CREAD
    // enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // Cleared before anything is set, because an earlier user's flags persist on the device and
    // CSIZE is a field of several bits that cannot be replaced by OR alone. 7 data bits, even
    // parity and 2 stop bits then give CS7, PARENB and CSTOPB, with PARODD left clear.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= size_flag(o.data_bits);
    if (o.parity != Parity::None) t.c_cflag |= PARENB;
    if (o.parity == Parity::Odd) t.c_cflag |= PARODD;
    if (o.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    if (o.parity != Parity::None) t.c_iflag |= INPCK;
    if (o.flow_control == FlowControl::Software) t.c_iflag |= IXON | IXOFF;
    if (o.flow_control == FlowControl::Hardware) t.c_cflag |= CRTSCTS;
    // Reads return at once; the time-out is our poll's.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = standard_speed(o.baud_rate);
    if (speed != B0 && (::cfsetispeed(&t, speed) < 0 || ::cfsetospeed(&t, speed) < 0))
        return errno_error("cfsetspeed");
    // Must precede set_custom_baud(), which reads the settings back from the kernel and changes
    // only the speed; the flags above have to be in place by then.
    if (::tcsetattr(fd, TCSANOW, &t) < 0) return errno_error("tcsetattr");
    if (speed == B0) TRY(set_custom_baud(fd, o.baud_rate));
    return ok();
}

} // namespace

AnyError open_error(int err, const std::string& path) {
    switch (err) {
    // The path is missing, or the node exists with no device behind it; for the user both mean
    // that the port is not there.
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return UserError("serial.notFound").with("port", path);
    case EBUSY:
        return UserError("serial.busy").with("port", path);
    case EACCES:
    case EPERM:
        return UserError("serial.denied").with("port", path);
    default:
        return AnyError::from_errno(err);
    }
}

Result<UniqueFd> open(const std::string& path, const SerialOptions& options) {
    // O_NONBLOCK keeps the open itself from waiting for a carrier, and it stays set: write_some()
    // relies on EAGAIN when the line is full.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return open_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return errno_error("fstat");
    // Checked before TIOCEXCL and apply(), so nothing is changed on a file of the wrong kind. Each
    // early return from here on closes the descriptor through UniqueFd.
    if (!S_ISCHR(st.st_mode) || !::isatty(fd.get())) return AnyError::text("not a serial device");
    // Later opens by other ordinary processes fail with EBUSY, which open_error() reports as
    // "serial.busy".
    if (::ioctl(fd.get(), TIOCEXCL) < 0) return errno_error("TIOCEXCL");
    TRY(apply(fd.get(), options));
    return fd;
}

Result<UniqueFd> clone(int fd) {
    // Duplicates and sets close-on-exec in one step, so a fork in another thread cannot leak the
    // copy. The line stays open until both descriptors are closed.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return errno_error("dup");
    return copy;
}

ReadOutcome read(int fd, char* buf, std::size_t size, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        // An empty outcome has the status Timeout, so an interrupted wait looks to the caller like
        // a quiet line and is simply repeated.
        if (errno == EINTR) return {};
        return {ReadStatus::Failed, 0, AnyError::from_errno(errno, "poll").display()};
    }
    if (ready == 0) return {};
    // Looked at before the hang-up flags, so input that arrived before the device went away is
    // still delivered: POLLIN with POLLHUP and 12 bytes waiting gives Data with 12, and a later
    // call reports the hang-up.
    if (p.revents & (POLLIN)) {
        const ssize_t n = ::read(fd, buf, size);
        if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {};
        if (n < 0 && errno != EIO) return {ReadStatus::Failed, 0, AnyError::from_errno(errno, "read").display()};
        // EIO, or readable with nothing to read: the device is gone.
        return {ReadStatus::HungUp, 0, n < 0 ? AnyError::from_errno(errno, "read").display()
                                             : std::string("the device hung up")};
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return {ReadStatus::HungUp, 0, "the device hung up"};
    return {};
}

// Makes one write attempt and removes what was accepted from the front of `data`. If 100 of 250
// bytes are taken, it returns at once with 150 left; it waits only when nothing was taken. Success
// with `data` unchanged therefore means "try again", which is what write_all() does.
Result<void> write_some(int fd, std::string_view& data, std::chrono::milliseconds wait) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        return ok();
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return errno_error("write");
    pollfd p{fd, POLLOUT, 0};
    // An interrupted poll leaves revents at 0, so it passes the check below and counts as a wait
    // that ended early.
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return errno_error("poll");
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return AnyError::text("the device hung up");
    return ok();
}

Result<void> drain(int fd, const std::atomic<bool>& stop) {
    // The first looks come soon (a short write at a fast rate is out in
    // microseconds); later ones at most every 50 ms, so a close is seen soon.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) < 0) return errno_error("TIOCOUTQ");
        // Tested before the stop flag, so output that has already gone out is a success even while
        // the line is being closed.
        if (queued <= 0) return ok();
        if (stop.load()) return AnyError::text("the line was closed before its output had gone out");
        std::this_thread::sleep_for(pause);
        // The pauses double from 200 µs to 25.6 ms; the next doubling would be 51.2 ms and is
        // capped at 50 ms.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
    }
}

Result<void> set_break(int fd, bool on) {
    // Only switches the condition and returns; the break lasts until the opposite call, so the
    // caller does the timing.
    if (::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) < 0) return errno_error(on ? "TIOCSBRK" : "TIOCCBRK");
    return ok();
}

} // namespace qarn::serial::line
