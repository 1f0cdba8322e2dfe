// A loopback TCP listener that never accepts: the kernel completes the
// handshakes (up to the backlog) and nothing is ever read or answered, the
// peer of tests for requests that wait on a silent server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qarn::testing {

class SilentListener {
  public:
    explicit SilentListener(int backlog = 4) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when the listener could not be set up.
    std::uint16_t port() const { return m_port; }
    // Whether a peer has connected (the connection waits in the backlog).
    bool reached() const {
        pollfd p{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&p, 1, 0) == 1;
    }
    std::string origin(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace qarn::testing
