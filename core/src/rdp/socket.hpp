// The TCP part of a remote-desktop connection: resolution, the connection
// to the first address with a time limit, TCP_NODELAY. The connected socket
// is handed to FreeRDP, which then owns it.
#pragma once

#include "error/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn::rdp {

// An owned file descriptor, closed on release.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return m_fd; }
    int release();

  private:
    int m_fd = -1;
};

// "192.0.2.7:3389" or "[2001:db8::7]:3389".
std::string address_target(const void* sockaddr, std::uint16_t port);

struct Connected {
    Fd socket;
    std::string target; // the address connected to, as address_target writes it
};

// Blocks. Resolves host and port (failure: "net.resolve" {host}, with the
// resolver's text as cause when it failed, without a cause when it gave no
// address) and connects to the first address only ("net.connect" {target}
// caused by the I/O error; a connection still pending after `limit` fails
// the same way with "connection timed out"). Then TCP_NODELAY (failure: the
// I/O error alone).
Result<Connected> tcp_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

} // namespace qarn::rdp
