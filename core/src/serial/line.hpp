// The one layer over termios for serial lines: opening a device with its
// line settings, reading with a time-out, writing, draining and the break
// condition. Failures are texts from errno, except the causes of a failed
// open that the user can act on, which come coded.
#pragma once

#include "error/result.hpp"
#include "model/model.hpp"
#include "runtime/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qarn::serial::line {

// Opens the path non-blocking, without making it our controlling terminal,
// close-on-exec; refuses anything that is not a character device and a
// terminal (a FIFO or a regular file would block or be written to); takes
// it for exclusive use (TIOCEXCL) and applies the settings in raw mode,
// leaving the modem lines (DTR) alone. Options are assumed valid.
// A device that is not there fails with "serial.notFound", one that another
// program holds with "serial.busy", one the user may not open with
// "serial.denied" (each {port}, with no system text: it would say the same
// again); any other failure is the system's text.
Result<UniqueFd> open(const std::string& path, const SerialOptions& options);
// The coded error of a failed open(2) with `err`, as `open` gives it.
AnyError open_error(int err, const std::string& path);
// A second descriptor of the open line, close-on-exec.
Result<UniqueFd> clone(int fd);

enum class ReadStatus { Data, Timeout, HungUp, Failed };
struct ReadOutcome {
    ReadStatus status = ReadStatus::Timeout;
    std::size_t bytes = 0;    // for Data
    std::string error;        // for HungUp and Failed
};
// Waits up to `timeout` for input and reads what is there into `buf`. A
// hang-up (POLLHUP, POLLERR, POLLNVAL, EIO, or a readable line giving 0
// bytes) is HungUp, never a busy repeat.
ReadOutcome read(int fd, char* buf, std::size_t size, std::chrono::milliseconds timeout);

// Writes all bytes, waiting while the line is full; gives up when
// `abandon()` turns true while waiting (checked every 100 ms).
template <class F>
Result<void> write_all(int fd, std::string_view data, F&& abandon);
Result<void> write_some(int fd, std::string_view& data, std::chrono::milliseconds wait);
// Waits until everything written has gone out (the line's output queue,
// TIOCOUTQ, is empty), looking again every few milliseconds; gives up once
// `stop` is set. (tcdrain() cannot be left: with flow control holding the
// line it would wait for ever, and its thread would keep the port open.)
Result<void> drain(int fd, const std::atomic<bool>& stop);
Result<void> set_break(int fd, bool on);

template <class F>
Result<void> write_all(int fd, std::string_view data, F&& abandon) {
    while (!data.empty()) {
        TRY(write_some(fd, data, std::chrono::milliseconds(100)));
        if (!data.empty() && abandon()) return AnyError::text("the line was closed while writing");
    }
    return ok();
}

} // namespace qarn::serial::line
