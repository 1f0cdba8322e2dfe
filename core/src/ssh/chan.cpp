/*
 * Wraps a libssh channel and joins it to a socket. libssh calls the static callbacks, which pass
 * data to take and note end, close and exit status in the object. Until an open call has confirmed
 * the channel, send_eof and close do nothing. In Bridge, channel data goes down to m_fd, through
 * m_down when the socket is full; pump moves what waits there and sends socket data up within the
 * channel's window.
 */
#include "ssh/worker.hpp"

#include <libssh/server.h> // ssh_message_channel_request_open_reply_accept_channel

#include <algorithm>
#include <memory>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace qarn::ssh::detail {

namespace {
// One count per thread, shared by the channels served there; take_activity returns it and starts
// again at zero, so an event is reported once.
thread_local unsigned t_activity = 0;
} // namespace

unsigned Chan::take_activity() { return std::exchange(t_activity, 0u); }

// libssh keeps pointers to m_callbacks and to this object, so neither may move while registered.
// If no channel could be made, the object stays empty and opening it gives SSH_ERROR.
Chan::Chan(ssh_session session) : m_channel(ssh_channel_new(session)) {
    if (!m_channel) return;
    ssh_callbacks_init(&m_callbacks);
    m_callbacks.userdata = this;
    m_callbacks.channel_data_function = &Chan::data_cb;
    m_callbacks.channel_eof_function = &Chan::eof_cb;
    m_callbacks.channel_close_function = &Chan::close_cb;
    m_callbacks.channel_exit_status_function = &Chan::exit_cb;
    ssh_set_channel_callbacks(m_channel.get(), &m_callbacks);
}

Chan::~Chan() { release(); }

int Chan::open_session() {
    if (!m_channel) return SSH_ERROR;
    int rc = ssh_channel_open_session(m_channel.get());
    if (rc == SSH_OK) m_confirmed = true;
    return rc;
}

int Chan::open_forward(const char* host, int port, const char* source_host, int source_port) {
    if (!m_channel) return SSH_ERROR;
    int rc = ssh_channel_open_forward(m_channel.get(), host, port, source_host, source_port);
    if (rc == SSH_OK) m_confirmed = true;
    return rc;
}

int Chan::accept(ssh_message open) {
    if (!m_channel) return SSH_ERROR;
    int rc = ssh_message_channel_request_open_reply_accept_channel(open, m_channel.get());
    if (rc == SSH_OK) m_confirmed = true;
    return rc;
}

int Chan::send_eof() {
    if (!m_channel || !m_confirmed) return SSH_OK;
    return ssh_channel_send_eof(m_channel.get());
}

int Chan::close() {
    if (!m_channel || !m_confirmed) return SSH_OK;
    return ssh_channel_close(m_channel.get());
}

void Chan::release() {
    if (!m_channel) return;
    // The callbacks go first, so that freeing the channel cannot call into an object that is being
    // destroyed. A second call finds no channel and returns.
    ssh_remove_channel_callbacks(m_channel.get(), &m_callbacks);
    m_channel.reset();
}

int Chan::data_cb(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    ++t_activity;
    auto* chan = static_cast<Chan*>(self);
    // The result tells libssh how many bytes were used; it keeps the rest and offers them again
    // later.
    return static_cast<int>(chan->take(std::string_view(static_cast<const char*>(data), len), is_stderr != 0));
}

std::size_t Chan::take(std::string_view bytes, bool is_stderr) {
    std::size_t n = std::min(bytes.size(), accepting(bytes.size()));
    if (n > 0) on_data(bytes.substr(0, n), is_stderr);
    return n;
}
void Chan::eof_cb(ssh_session, ssh_channel, void* self) {
    ++t_activity;
    static_cast<Chan*>(self)->m_eof = true;
}
void Chan::close_cb(ssh_session, ssh_channel, void* self) {
    ++t_activity;
    static_cast<Chan*>(self)->m_closed = true;
}
void Chan::exit_cb(ssh_session, ssh_channel, int status, void* self) {
    ++t_activity;
    static_cast<Chan*>(self)->m_exit = status;
}

Bridge::~Bridge() {
    if (m_fd >= 0) ::close(m_fd);
}

bool Bridge::wants_read() const {
    // No new block is read until the last has gone up completely, so a slow channel holds back one
    // buffer at most and the rest waits in the socket.
    return valid() && m_up_at == m_up_end && !m_up_eof && ssh_channel_window_size(get()) > 0;
}

// A data message of the channel: while nothing waits in the buffer, what
// the socket pair takes at once goes straight there, and only the rest is
// buffered. A forwarded stream has no second stream: extended data (which
// no server sends here) is dropped.
std::size_t Bridge::take(std::string_view bytes, bool is_stderr) {
    if (is_stderr) return bytes.size();
    std::size_t sent = 0;
    // Sending past waiting bytes would change their order. If the socket takes 600 of 1000 bytes,
    // 400 go to on_data and all 1000 count as used.
    if (!wants_write() && !m_down_shut) {
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = static_cast<std::size_t>(n);
    }
    if (sent < bytes.size()) on_data(bytes.substr(sent), false);
    return bytes.size();
}

bool Bridge::flush_down() {
    bool moved = false;
    while (wants_write()) {
        ssize_t n = ::send(m_fd, m_down.data() + m_down_at, m_down.size() - m_down_at, MSG_NOSIGNAL);
        if (n <= 0) break; // full (or the next hop is gone; its own socket tells it)
        m_down_at += static_cast<std::size_t>(n);
        moved = true;
    }
    // The sent part goes once it is most of the buffer, not on every send.
    if (m_down_at == m_down.size()) {
        m_down.clear();
        m_down_at = 0;
    } else if (m_down_at > m_down.size() / 2) {
        m_down.erase(0, m_down_at);
        m_down_at = 0;
    }
    return moved;
}

Result<bool> Bridge::pump_up() {
    bool moved = false;
    if (wants_read()) {
        if (!m_up) m_up = std::make_unique_for_overwrite<char[]>(kUpBuffer);
        std::size_t want = std::min<std::size_t>(kUpBuffer, ssh_channel_window_size(get()));
        ssize_t n = ::recv(m_fd, m_up.get(), want, 0);
        if (n > 0) {
            m_up_at = 0;
            m_up_end = static_cast<std::size_t>(n);
            moved = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_up_eof = true;
        }
    }
    if (m_up_at < m_up_end && !closed()) {
        // The window can be smaller than the block: of 8000 bytes with 3000 allowed, at least 5000
        // wait for a later call and hold back the next read.
        std::uint32_t window = ssh_channel_window_size(get());
        if (window > 0) {
            int n = ssh_channel_write(get(), m_up.get() + m_up_at,
                                      static_cast<std::uint32_t>(std::min<std::size_t>(m_up_end - m_up_at, window)));
            if (n < 0) return lib::error(ssh_channel_get_session(get()), "jump channel write");
            m_up_at += static_cast<std::size_t>(n);
            moved = moved || n > 0;
        }
    }
    if (m_up_eof && m_up_at == m_up_end && !m_eof_sent && !closed()) {
        // End of file goes out only after the last byte, and the flag is set first, so it is tried
        // once whatever send_eof returns.
        m_eof_sent = true;
        send_eof();
    }
    return moved;
}

Result<bool> Bridge::pump() {
    bool moved = flush_down();
    if (!valid()) return moved;
    if ((eof() || closed()) && !wants_write() && !m_down_shut) {
        // Ends only the downward direction, and only once m_down is drained; pump_up can still
        // read what the other side sends.
        m_down_shut = true;
        ::shutdown(m_fd, SHUT_WR);
    }
    // pump_up runs on its own line, since joining it to `moved ||` would skip it whenever
    // flush_down had moved something.
    bool up = TRY(pump_up());
    return moved || up;
}

} // namespace qarn::ssh::detail
