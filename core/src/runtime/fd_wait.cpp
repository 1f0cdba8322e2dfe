#include "runtime/fd_wait.hpp"

#include "runtime/fiber.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace qarn::runtime {
namespace {

// True when one of them is ready.
bool poll_fds(std::span<const FdInterest> fds, std::chrono::milliseconds limit) {
    std::vector<pollfd> p;
    for (const auto& f : fds)
        p.push_back({f.fd, static_cast<short>((f.read ? POLLIN : 0) | (f.write ? POLLOUT : 0)), 0});
    return ::poll(p.data(), p.size(), static_cast<int>(limit.count())) > 0;
}

struct Ready {
    std::mutex mutex;
    Condition cv;
    bool ready = false;
    void set() {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        cv.notify_all();
    }
};

} // namespace

void wait_fds(std::span<const FdInterest> fds, std::chrono::milliseconds limit) {
    if (!in_fiber()) {
        poll_fds(fds, limit);
        return;
    }
    using boost::asio::posix::stream_descriptor;
    auto ready = std::make_shared<Ready>();
    // Each watch is on a duplicate, so closing it leaves the caller's open.
    std::vector<std::unique_ptr<stream_descriptor>> watches;
    for (const auto& f : fds) {
        int dup = ::dup(f.fd);
        if (dup < 0) continue;
        auto& w = watches.emplace_back(std::make_unique<stream_descriptor>(io(), dup));
        auto done = [ready](const boost::system::error_code& ec) {
            if (ec != boost::asio::error::operation_aborted) ready->set();
        };
        if (f.read) w->async_wait(stream_descriptor::wait_read, done);
        if (f.write) w->async_wait(stream_descriptor::wait_write, done);
    }
    // A readiness that came before the watches were in place raised no
    // edge for them: look once more now that they are.
    if (!poll_fds(fds, std::chrono::milliseconds(0))) {
        std::unique_lock lock(ready->mutex);
        ready->cv.wait_for(lock, limit, [&] { return ready->ready; });
    }
    for (auto& w : watches) {
        boost::system::error_code ignored;
        w->close(ignored); // cancels its waits
    }
}

} // namespace qarn::runtime
