#include "sftp/channel.hpp"

#include <atomic>

namespace qarn::sftp {

namespace {

std::atomic<unsigned> g_opened{0};

// Opening, subsystem and version exchange together.
constexpr auto kOpenLimit = std::chrono::seconds(30);

AnyError refused(AnyError cause) { return UserError("ssh.sftpRefused").caused_by(std::move(cause)); }

} // namespace

unsigned channels_opened() { return g_opened.load(); }

namespace detail {

SftpChannel::SftpChannel(ssh_session target, OpenedFn opened)
    : Chan(target), m_protocol(std::move(opened)), m_deadline(std::chrono::steady_clock::now() + kOpenLimit) {}

SftpChannel::~SftpChannel() = default;

void SftpChannel::on_data(std::string_view bytes, bool is_stderr) {
    if (!is_stderr) m_protocol.feed(bytes);
}

bool SftpChannel::flush() {
    std::string_view out = m_protocol.unsent();
    if (out.empty() || !valid() || closed()) return false;
    std::uint32_t window = ssh_channel_window_size(get());
    if (window == 0) return false;
    auto len = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), window));
    int n = ssh_channel_write(get(), out.data(), len);
    if (n < 0) {
        m_protocol.fail(ssh::lib::error(ssh_channel_get_session(get()), "SFTP channel write"));
        return false;
    }
    m_protocol.sent(static_cast<std::size_t>(n));
    return n > 0;
}

// Hands out the replies of requests that failed; true when there were any.
bool SftpChannel::dispatch() {
    auto ready = m_protocol.take_ready();
    for (auto& [reply, packet] : ready) {
        const auto& error = m_protocol.error();
        if (error && packet.type == 0)
            reply(*error);
        else
            reply(std::move(packet));
    }
    return !ready.empty();
}

ssh::WorkerService::Step SftpChannel::step() {
    ssh_session s = valid() ? ssh_channel_get_session(get()) : nullptr;
    if (!m_protocol.ready() && !m_protocol.failed() && std::chrono::steady_clock::now() > m_deadline)
        m_protocol.fail(AnyError::text("the SFTP server did not answer in time"));
    if (!m_protocol.failed() && m_opening == Opening::Session) {
        int rc = valid() ? open_session() : SSH_ERROR;
        if (rc == SSH_AGAIN) return Step::Idle;
        if (!valid()) {
            m_protocol.opening_failed(AnyError::text("libssh could not create a channel"));
        } else if (rc != SSH_OK) {
            m_protocol.opening_failed(ssh::lib::error(s, "session channel"));
        } else {
            ++g_opened;
            m_opening = Opening::Subsystem;
        }
    }
    if (!m_protocol.failed() && m_opening == Opening::Subsystem) {
        int rc = ssh_channel_request_subsystem(get(), "sftp");
        if (rc == SSH_AGAIN) return Step::Idle;
        if (rc != SSH_OK) {
            // Refused by a server that is still there (OpenSSH then closes
            // the channel too), or not sent at all.
            if (ssh_is_connected(s))
                m_protocol.opening_failed(refused(ssh::lib::error(s, "the server refused the \"sftp\" subsystem")));
            else
                m_protocol.opening_failed(ssh::lib::error(s, "sftp subsystem request"));
        } else {
            m_opening = Opening::Done;
            m_protocol.start();
        }
    }
    if (!m_protocol.failed() && (closed() || eof())) m_protocol.fail(AnyError::text("the SFTP channel has closed"));
    bool busy = flush();
    busy = dispatch() || busy;
    if (m_protocol.failed()) {
        dispatch(); // what the replies above may have asked for
        // Closed only when the server confirmed it (refused, or given up
        // while still opening: only freed).
        if (!closed()) close();
        release();
        return Step::Ended;
    }
    return busy ? Step::Busy : Step::Idle;
}

void SftpChannel::end() {
    // Before the subsystem was asked for, this is the connection's end, not a refusal.
    if (m_opening != Opening::Done) m_protocol.opening_failed(AnyError::text("the SSH session has ended"));
    m_protocol.fail(AnyError::text("the SSH session has ended"));
    dispatch();
    release();
}

} // namespace detail
} // namespace qarn::sftp
