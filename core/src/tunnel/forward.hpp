// One forwarded connection of a tunnel: a TCP socket on this machine and a
// channel of the SSH connection, with a bounded byte copy between them.
// Worker thread only; non-blocking, stepped by the runner on every round.
#pragma once

#include "ssh/worker.hpp"
#include "tunnel/remote.hpp"
#include "tunnel/socks.hpp"
#include "tunnel/status.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace qarn::tunnel::detail {

using Clock = std::chrono::steady_clock;

// Bytes held per direction. A side that stops reading stops the copy toward
// it: the channel's data then stays in libssh, whose window closes, so the
// server stops sending. 32 KiB, OpenSSH's channel packet: a local socket's
// read then fills one packet instead of four (the upload through a tunnel
// went from 0.64-0.89 of ssh -N -L's rate to 0.88-1.41 here).
inline constexpr std::size_t kCopyBuffer = 32 * 1024;

// A name looked up on the blocking pool; the worker polls `ready`.
struct Lookup;

struct Peer {
    std::string host; // "127.0.0.1"
    std::uint16_t port = 0;
};

class Forward final : public ssh::detail::Chan {
  public:
    // A local rule's accepted connection: a direct-tcpip channel to the
    // rule's destination. `open_limit` bounds the wait for the server.
    static std::unique_ptr<Forward> local(ssh_session s, int fd, Peer peer, const Tunnel& rule, ConnectionGuard guard,
                                          Clock::duration open_limit);
    // A dynamic rule's accepted connection: the SOCKS5 handshake first,
    // which must be through within `handshake_limit` of the first step.
    static std::unique_ptr<Forward> socks(ssh_session s, int fd, Peer peer, ConnectionGuard guard,
                                          Clock::duration open_limit, Clock::duration handshake_limit);
    // A channel the server opened for a remote forward: accepts `open`,
    // then connects to the target from this machine. Null when accepting
    // failed (the count is then back down).
    static std::unique_ptr<Forward> remote(ssh_session s, ssh_message open, const RemoteTarget& target);

    ~Forward() override;

    // Advances the connection; false once it has ended (everything closed).
    bool step(Clock::time_point now, bool& moved);
    void wants(std::vector<pollfd>& fds, Clock::time_point& deadline) const;
    // The socket when the handshake or the copy would read it next but the
    // last read found it empty (the runner asks the poll about it), else -1.
    int idle_input() const;
    // The poll found the socket readable (or hung up): the copy reads it again.
    void input_ready() { m_input_ready = true; }
    // Closes the channel and the socket and releases the count.
    void finish();
    // Carried back by the server for a remote forward.
    bool from_server() const { return m_from_server; }

  private:
    enum class State { Handshake, Opening, Resolving, Connecting, Copying, Done };
    Forward(ssh_session s, int fd, ConnectionGuard guard);

    void on_data(std::string_view bytes, bool is_stderr) override {
        if (!is_stderr) m_down.append(bytes);
    }
    std::size_t accepting(std::size_t offered) override {
        return std::min(offered, kCopyBuffer - std::min(kCopyBuffer, m_down.size()));
    }
    std::size_t take(std::string_view bytes, bool is_stderr) override;
    std::string dest() const { return m_dest_host + ":" + std::to_string(m_dest_port); }
    bool handshake(Clock::time_point now, bool& moved);
    bool open(Clock::time_point now, bool& moved);
    bool resolved(bool& moved);
    bool connecting(bool& moved);
    bool connect_next();
    bool flush_down();
    // A failure before the copy: reported to the rule, then everything closed.
    bool give_up(UserError error);
    bool copy(bool& moved);
    bool copy_down(char* buf, bool& any);
    bool copy_up(bool& any);

    State m_state = State::Opening;
    ssh_session m_session;
    int m_fd;
    ConnectionGuard m_guard;
    Peer m_peer;
    std::string m_dest_host;
    std::uint16_t m_dest_port = 0;
    Clock::duration m_open_limit{};
    std::optional<Clock::time_point> m_open_by;
    Clock::duration m_handshake_limit{};
    std::optional<Clock::time_point> m_handshake_by;
    std::optional<Socks5Handshake> m_socks;
    std::shared_ptr<Lookup> m_lookup;
    std::vector<sockaddr_storage> m_addresses; // still to try, in order
    std::vector<socklen_t> m_lengths;
    std::size_t m_next_address = 0;
    int m_last_errno = 0;
    bool m_from_server = false;
    std::string m_down; // channel -> socket
    // Socket -> channel: bytes read and not yet written, [m_up_at, m_up_end)
    // of a buffer taken at the first read. The socket is read straight into
    // it, and a part the window did not take stays where it is.
    std::unique_ptr<char[]> m_up;
    std::size_t m_up_at = 0, m_up_end = 0;
    bool up_empty() const { return m_up_at == m_up_end; }
    char* up_buffer();
    bool m_up_eof = false;
    bool m_input_ready = true; // false from a read that would block until a poll sees input
    bool m_eof_sent = false;
    bool m_down_shut = false;
};

} // namespace qarn::tunnel::detail
