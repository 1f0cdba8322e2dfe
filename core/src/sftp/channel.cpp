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
    : Chan(target), m_opened(std::move(opened)), m_deadline(std::chrono::steady_clock::now() + kOpenLimit) {}

SftpChannel::~SftpChannel() = default;

void SftpChannel::request(std::uint8_t type, std::string_view body, std::uint32_t reply_cap, ReplyFn reply) {
    if (m_state == State::Failed || m_error) {
        reply(m_error ? *m_error : AnyError::text("the SFTP channel has closed"));
        return;
    }
    std::uint32_t id = m_next_id++;
    if (m_next_id == 0) m_next_id = 1;
    m_pending.emplace(id, Pending{reply_cap, std::move(reply)});
    wire::put_u32(m_out, static_cast<std::uint32_t>(body.size() + 5));
    m_out.push_back(static_cast<char>(type));
    wire::put_u32(m_out, id);
    m_out.append(body);
}

void SftpChannel::on_data(std::string_view bytes, bool is_stderr) {
    if (is_stderr || m_state == State::Failed) return;
    m_in.append(bytes);
    parse();
}

// Whole packets are answered as they arrive. Each id is answered once and
// unknown ids fail the channel; a partial packet is bounded by the reply cap.
void SftpChannel::parse() {
    while (m_state != State::Failed && m_in.size() - m_in_pos >= 4) {
        auto* p = reinterpret_cast<const unsigned char*>(m_in.data() + m_in_pos);
        std::uint32_t len = wire::get_u32(p);
        if (len < 1 || len > wire::kMaxReply) return fail(wire::protocol_error("packet length " + std::to_string(len)));
        if (m_in.size() - m_in_pos - 4 < len) break;
        std::string_view packet(m_in.data() + m_in_pos + 4, len);
        m_in_pos += 4 + len;
        auto type = static_cast<std::uint8_t>(packet[0]);
        if (m_state == State::Version) {
            if (type != wire::kVersion) return fail(wire::protocol_error("no version"));
            on_version(packet.substr(1));
            continue;
        }
        if (len < 5) return fail(wire::protocol_error("packet without id"));
        std::uint32_t id = wire::get_u32(reinterpret_cast<const unsigned char*>(packet.data() + 1));
        auto it = m_pending.find(id);
        if (it == m_pending.end()) return fail(wire::protocol_error("reply to no request"));
        if (len > it->second.cap) return fail(wire::protocol_error("reply longer than asked for"));
        // Answered at once, inside libssh's callback: a reply only reaches
        // its caller's mailbox or queues more requests, never calls libssh,
        // and the caller learns of its data without waiting for the loop.
        ReplyFn reply = std::move(it->second.reply);
        m_pending.erase(it);
        reply(Packet{type, std::string(packet.substr(5))});
    }
    if (m_in_pos > 0 && m_in_pos * 2 >= m_in.size()) {
        m_in.erase(0, m_in_pos);
        m_in_pos = 0;
    }
}

void SftpChannel::on_version(std::string_view body) {
    wire::Reader r(body);
    auto version = r.u32();
    if (!version.ok()) return fail(version.error());
    if (*version < 3) return fail(AnyError::text("the SFTP server speaks version " + std::to_string(*version)));
    bool limits = false;
    while (r.left() > 0) {
        auto name = r.str();
        auto data = r.str();
        if (!name.ok() || !data.ok()) return fail(wire::protocol_error("extension list"));
        if (*name == "limits@openssh.com") limits = true;
    }
    if (!limits) {
        m_state = State::Ready;
        if (auto done = std::exchange(m_opened, nullptr)) done(m_limits);
        return;
    }
    m_state = State::Limits;
    request(wire::kExtended, wire::Writer().str("limits@openssh.com").bytes(), 64,
            [this](Result<Packet> reply) { on_limits(std::move(reply)); });
}

void SftpChannel::on_limits(Result<Packet> reply) {
    // A refused or unreadable answer leaves the defaults.
    if (reply.ok() && reply->type == wire::kExtendedReply) {
        wire::Reader r(reply->body);
        auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
        if (a.ok() && b.ok() && c.ok() && d.ok()) m_limits = Limits{*a, *b, *c, *d, true};
    }
    if (m_state != State::Limits) return;
    m_state = State::Ready;
    if (auto done = std::exchange(m_opened, nullptr)) done(m_limits);
}

void SftpChannel::fail(AnyError error) {
    if (m_state == State::Failed) return;
    bool opening = m_state != State::Ready;
    m_state = State::Failed;
    m_error = error;
    for (auto& [id, pending] : m_pending)
        m_ready.emplace_back(std::move(pending.reply), Packet{0, {}});
    m_pending.clear();
    if (opening) opening_failed(refused(error));
}

void SftpChannel::opening_failed(AnyError error) {
    m_state = State::Failed;
    if (!m_error) m_error = error;
    if (auto done = std::exchange(m_opened, nullptr)) done(std::move(error));
}

bool SftpChannel::flush() {
    if (m_out_pos == m_out.size() || !valid() || closed()) return false;
    std::uint32_t window = ssh_channel_window_size(get());
    if (window == 0) return false;
    auto len = static_cast<std::uint32_t>(std::min<std::size_t>(m_out.size() - m_out_pos, window));
    int n = ssh_channel_write(get(), m_out.data() + m_out_pos, len);
    if (n < 0) {
        fail(ssh::lib::error(ssh_channel_get_session(get()), "SFTP channel write"));
        return false;
    }
    m_out_pos += static_cast<std::size_t>(n);
    if (m_out_pos == m_out.size()) {
        m_out.clear();
        m_out_pos = 0;
    } else if (m_out_pos > (1u << 20)) {
        m_out.erase(0, m_out_pos);
        m_out_pos = 0;
    }
    return n > 0;
}

ssh::WorkerService::Step SftpChannel::step() {
    ssh_session s = valid() ? ssh_channel_get_session(get()) : nullptr;
    if (m_state != State::Ready && m_state != State::Failed && std::chrono::steady_clock::now() > m_deadline)
        fail(AnyError::text("the SFTP server did not answer in time"));
    switch (m_state) {
    case State::Opening: {
        if (!valid()) {
            opening_failed(AnyError::text("libssh could not create a channel"));
            break;
        }
        int rc = open_session();
        if (rc == SSH_AGAIN) return Step::Idle;
        if (rc != SSH_OK) {
            opening_failed(ssh::lib::error(s, "session channel"));
            break;
        }
        ++g_opened;
        m_state = State::Requesting;
        [[fallthrough]];
    }
    case State::Requesting: {
        int rc = ssh_channel_request_subsystem(get(), "sftp");
        if (rc == SSH_AGAIN) return Step::Idle;
        if (rc != SSH_OK) {
            // Refused by a server that is still there (OpenSSH then closes
            // the channel too), or not sent at all.
            if (ssh_is_connected(s))
                opening_failed(refused(ssh::lib::error(s, "the server refused the \"sftp\" subsystem")));
            else
                opening_failed(ssh::lib::error(s, "sftp subsystem request"));
            break;
        }
        std::string init;
        wire::put_u32(init, 5);
        init.push_back(static_cast<char>(wire::kInit));
        wire::put_u32(init, 3);
        m_out.append(init);
        m_state = State::Version;
        break;
    }
    default:
        break;
    }
    if (m_state != State::Failed && (closed() || eof())) fail(AnyError::text("the SFTP channel has closed"));
    bool busy = flush();
    auto ready = std::exchange(m_ready, {});
    for (auto& [reply, packet] : ready) {
        busy = true;
        if (m_error && packet.type == 0)
            reply(*m_error);
        else
            reply(std::move(packet));
    }
    if (m_state == State::Failed && m_ready.empty()) {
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
    if (m_state == State::Opening || m_state == State::Requesting) opening_failed(AnyError::text("the SSH session has ended"));
    fail(AnyError::text("the SSH session has ended"));
    auto ready = std::exchange(m_ready, {});
    for (auto& [reply, packet] : ready)
        reply(packet.type == 0 && m_error ? *m_error : Result<Packet>(std::move(packet)));
    release();
}

} // namespace detail
} // namespace qarn::sftp
