// A wait for file descriptors to become ready, for code that drives a
// library's own sockets (libcurl's). In a fiber the wait parks the fiber
// (the descriptors are watched by the task threads); elsewhere it is poll(2).
#pragma once

#include <chrono>
#include <span>

namespace qarn::runtime {

struct FdInterest {
    int fd = -1;
    bool read = false;
    bool write = false;
};

// Returns once one of the descriptors is ready as asked (or failed), or
// after `limit`. The descriptors stay open and owned by the caller.
void wait_fds(std::span<const FdInterest> fds, std::chrono::milliseconds limit);

} // namespace qarn::runtime
