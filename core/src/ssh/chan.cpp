#include "ssh/worker.hpp"

#include <libssh/server.h> // ssh_message_channel_request_open_reply_accept_channel

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace qarn::ssh::detail {

namespace {
thread_local unsigned t_activity = 0;
} // namespace

unsigned Chan::take_activity() { return std::exchange(t_activity, 0u); }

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
    ssh_remove_channel_callbacks(m_channel.get(), &m_callbacks);
    m_channel.reset();
}

int Chan::data_cb(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    ++t_activity;
    auto* chan = static_cast<Chan*>(self);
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

bool Bridge::wants_read() const { return valid() && m_up.empty() && !m_up_eof && ssh_channel_window_size(get()) > 0; }

Result<bool> Bridge::pump() {
    bool moved = false;
    while (!m_down.empty()) {
        ssize_t n = ::send(m_fd, m_down.data(), m_down.size(), MSG_NOSIGNAL);
        if (n <= 0) break; // full (or the next hop is gone; its own socket tells it)
        m_down.erase(0, static_cast<std::size_t>(n));
        moved = true;
    }
    if (!valid()) return moved;
    if ((eof() || closed()) && m_down.empty() && !m_down_shut) {
        m_down_shut = true;
        ::shutdown(m_fd, SHUT_WR);
    }
    if (wants_read()) {
        char buf[65536];
        std::size_t want = std::min<std::size_t>(sizeof buf, ssh_channel_window_size(get()));
        ssize_t n = ::recv(m_fd, buf, want, 0);
        if (n > 0) {
            m_up.assign(buf, static_cast<std::size_t>(n));
            moved = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_up_eof = true;
        }
    }
    if (!m_up.empty() && !closed()) {
        std::uint32_t window = ssh_channel_window_size(get());
        if (window > 0) {
            int n = ssh_channel_write(get(), m_up.data(),
                                      static_cast<std::uint32_t>(std::min<std::size_t>(m_up.size(), window)));
            if (n < 0) return lib::error(ssh_channel_get_session(get()), "jump channel write");
            m_up.erase(0, static_cast<std::size_t>(n));
            moved = moved || n > 0;
        }
    }
    if (m_up_eof && m_up.empty() && !m_eof_sent && !closed()) {
        m_eof_sent = true;
        send_eof();
    }
    return moved;
}

} // namespace qarn::ssh::detail
