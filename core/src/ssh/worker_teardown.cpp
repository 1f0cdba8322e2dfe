// The end of a session on the worker thread: the channels go, then the
// target and each jump host from the last back to the first are sent the
// disconnect message, each after the hop behind it has ended.
#include "ssh/worker.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qarn::ssh::detail {

namespace {

int ms_until(Clock::time_point deadline) {
    auto now = Clock::now();
    if (deadline <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// libssh writes its disconnect message at once only when a round of its
// poll has found the socket writable since its last write; otherwise it
// queues the message, and ssh_disconnect() then drops the queue unsent.
// So wait (bounded) until the socket takes data, and let one round of
// libssh's own poll see it.
void catch_writable(ssh_session s, int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms_until(deadline)) <= 0 || !(p.revents & POLLOUT)) return;
    lib::handle_packets(s);
}

// Reads and drops what the server still sends until it closes the
// connection or the time is up: a socket closed with unread data resets
// the connection, and the server may then lose what it had not read yet.
void await_end(int fd, Clock::time_point deadline) {
    char buf[4096];
    while (Clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0 || errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms_until(deadline)) <= 0) return;
    }
}

} // namespace

template <class Pred> bool Worker::run_until(Pred done, Clock::time_point deadline) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        if (!pump()) sleep_until(deadline);
    }
    return true;
}

bool Worker::reachable(std::size_t index) const {
    for (std::size_t i = 0; i <= index && i < m_hops.size(); ++i)
        if (m_hops[i].failed) return false;
    return true;
}

void Worker::disconnect_hop(std::size_t index, Clock::time_point deadline) {
    Hop& hop = m_hops[index];
    bool sent = false;
    if (hop.session && hop.keepalive) {
        ssh_session s = hop.session.get();
        if (reachable(index)) {
            // What is still queued (the shell's close, the jump channel's
            // close) goes first; the message must find the queue empty.
            // (SSH_WRITE_PENDING only says that libssh waits to hear the
            // socket is writable; a flush says whether bytes are queued.)
            run_until([&] { return !reachable(index) || ssh_blocking_flush(s, 0) != SSH_AGAIN; }, deadline);
            if (reachable(index)) {
                catch_writable(s, hop.fd, deadline);
                sent = true;
            }
        }
        ssh_disconnect(s);
        hop.keepalive.reset(); // pump() and sleep_until() leave the hop alone from now on
    }
    const int fd = std::exchange(hop.fd, -1); // still open: the hop's socket closer closes it
    if (index == 0) {
        if (sent && fd >= 0) await_end(fd, deadline);
        return;
    }
    // The server ends the connection once it has read the message; its jump
    // host then ends the channel that carried it. Until then the channel
    // stays, so the message is not cut off behind it.
    Hop& prev = m_hops[index - 1];
    if (sent && hop.bridge) {
        Bridge& bridge = *hop.bridge;
        run_until([&] { return !reachable(index - 1) || !bridge.valid() || bridge.eof() || bridge.closed(); },
                  deadline);
    }
    if (hop.bridge && !hop.bridge->closed()) hop.bridge->close();
    hop.bridge.reset();
    prev.driver = prev.probe = nullptr;
    prev.probe_in_flight = false;
}

void Worker::teardown() {
    if (m_shell) m_shell->deliver();
    if (m_shell && m_close && !m_shell->closed()) m_shell->close();
    for (auto& exec : m_execs)
        exec->abandon(); // its SIGTERM goes out with what is flushed before the disconnect
    m_execs.clear();
    for (auto& service : m_services)
        service->end();
    m_services.clear();
    m_service_fds.clear();
    m_monitor.reset();
    if (m_shell) {
        m_shell->deliver();
        m_shell.reset();
    }
    if (!m_hops.empty()) {
        Hop& target = m_hops.back();
        target.driver = target.probe = nullptr;
        target.probe_in_flight = false;
    }
    // The target first, then each jump host from the last back to the first.
    const auto limit = Clock::now() + kTeardownLimit;
    for (std::size_t i = m_hops.size(); i-- > 0;)
        disconnect_hop(i, std::min(limit, Clock::now() + kHopGoodbye));
    while (!m_hops.empty())
        m_hops.pop_back();
}

} // namespace qarn::ssh::detail
