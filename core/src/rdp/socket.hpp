// The TCP part of a remote-desktop connection: resolution, the connection
// to the first address with a time limit, TCP_NODELAY. The connected socket
// is handed to FreeRDP, which then owns it.
#pragma once

#include "error/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

namespace qarn::rdp {

// FreeRDP takes a connected socket as a descriptor number, closes it when a
// stage fails, and may then try the same number again (its reconnect after
// a transport failure). A number of the ordinary low range could by then
// belong to another file of the process. So the socket moves to a high
// number that no other desktop's lease can take while its attempt lives:
// a leased number found free again gets /dev/null parked on it, on which
// any late use by FreeRDP fails. Release only after the FreeRDP instance
// that used the number has been freed.
class SocketLease {
  public:
    // Moves the socket to its leased number (the original descriptor is
    // closed). A failure: the I/O error.
    static Result<SocketLease> place(Fd socket);
    SocketLease(SocketLease&& o) noexcept : m_number(std::exchange(o.m_number, -1)) {}
    SocketLease& operator=(SocketLease&&) = delete;
    SocketLease(const SocketLease&) = delete;
    ~SocketLease();
    int number() const { return m_number; }

  private:
    explicit SocketLease(int n) : m_number(n) {}
    int m_number = -1;
};

} // namespace qarn::rdp
