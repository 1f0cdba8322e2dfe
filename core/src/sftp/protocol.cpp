/*
 * Turns SFTP packets into bytes and back with no I/O of its own: outgoing bytes collect in m_out
 * until sent() drops them, and incoming ones collect in m_in until parse() finds whole packets.
 * start() must come before any server data; the state then moves from Version, through Limits if
 * the server offers that extension, to Ready. Replies that arrive run their callbacks straight
 * from feed(), while requests cut off by a failure are parked in m_ready for take_ready(). Failed
 * is final: later input is ignored and new requests are answered with the error at once.
 */
#include "sftp/protocol.hpp"

#include "sftp/wire.hpp"

namespace qarn::sftp::detail {

namespace {

AnyError refused(AnyError cause) { return UserError("ssh.sftpRefused").caused_by(std::move(cause)); }

} // namespace

void SftpProtocol::start() {
    if (m_state != State::Opening) return;
    std::string init;
    // The length counts what follows it: one type byte and the four-byte version, so 5. INIT has
    // no request id.
    wire::put_u32(init, 5);
    init.push_back(static_cast<char>(wire::kInit));
    wire::put_u32(init, 3);
    m_out.append(init);
    m_state = State::Version;
}

void SftpProtocol::request(std::uint8_t type, std::string_view body, std::uint32_t reply_cap, ReplyFn reply) {
    if (m_state == State::Failed || m_error) {
        reply(m_error ? *m_error : AnyError::text("the SFTP channel has closed"));
        return;
    }
    std::uint32_t id = m_next_id++;
    // Ids skip 0 when the counter wraps: 0xFFFFFFFF is followed by 1.
    if (m_next_id == 0) m_next_id = 1;
    m_pending.emplace(id, Pending{reply_cap, std::move(reply)});
    // The 5 covers the type byte and the id, so a 3-byte body is announced as 8.
    wire::put_u32(m_out, static_cast<std::uint32_t>(body.size() + 5));
    m_out.push_back(static_cast<char>(type));
    wire::put_u32(m_out, id);
    m_out.append(body);
}

void SftpProtocol::feed(std::string_view bytes) {
    if (m_state == State::Failed) return;
    m_in.append(bytes);
    parse();
}

// Whole packets are answered as they arrive. Each id is answered once and
// unknown ids fail the stream; a partial packet is bounded by the reply cap.
void SftpProtocol::parse() {
    while (m_state != State::Failed && m_in.size() - m_in_pos >= 4) {
        auto* p = reinterpret_cast<const unsigned char*>(m_in.data() + m_in_pos);
        std::uint32_t len = wire::get_u32(p);
        if (len < 1 || len > wire::kMaxReply) return fail(wire::protocol_error("packet length " + std::to_string(len)));
        // The rest of the packet is still to come; m_in_pos stays on its length field, so the next
        // feed() starts over from there.
        if (m_in.size() - m_in_pos - 4 < len) break;
        std::string_view packet(m_in.data() + m_in_pos + 4, len);
        m_in_pos += 4 + len;
        auto type = static_cast<std::uint8_t>(packet[0]);
        if (m_state == State::Opening) return fail(wire::protocol_error("data before the subsystem ran"));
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
        // Erased before the call, since the reply may call request(), whose insertion can rehash
        // m_pending and invalidate the iterator.
        m_pending.erase(it);
        reply(Packet{type, std::string(packet.substr(5))});
    }
    // Parsed bytes are dropped only once they make up at least half the buffer, so a small advance
    // doesn't move a large remainder.
    if (m_in_pos > 0 && m_in_pos * 2 >= m_in.size()) {
        m_in.erase(0, m_in_pos);
        m_in_pos = 0;
    }
}

void SftpProtocol::on_version(std::string_view body) {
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
    // The expected reply fits the cap of 64: type, id and four 64-bit numbers make 1 + 4 + 32 = 37
    // bytes.
    request(wire::kExtended, wire::Writer().str("limits@openssh.com").bytes(), 64,
            [this](Result<Packet> reply) { on_limits(std::move(reply)); });
}

void SftpProtocol::on_limits(Result<Packet> reply) {
    // A refused or unreadable answer leaves the defaults.
    if (reply.ok() && reply->type == wire::kExtendedReply) {
        wire::Reader r(reply->body);
        auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
        if (a.ok() && b.ok() && c.ok() && d.ok()) m_limits = Limits{*a, *b, *c, *d, true};
    }
    // A failure while this was pending also ends up here, through take_ready(); the check keeps a
    // failed stream from turning Ready.
    if (m_state != State::Limits) return;
    m_state = State::Ready;
    if (auto done = std::exchange(m_opened, nullptr)) done(m_limits);
}

void SftpProtocol::fail(AnyError error) {
    if (m_state == State::Failed) return;
    bool opening = m_state != State::Ready;
    m_error = error;
    // m_error keeps the plain cause for requests, while the opener gets it wrapped as a refusal.
    if (opening) return opening_failed(refused(error));
    m_state = State::Failed;
    answer_pending();
}

void SftpProtocol::opening_failed(AnyError error) {
    m_state = State::Failed;
    if (!m_error) m_error = error;
    answer_pending();
    if (auto done = std::exchange(m_opened, nullptr)) done(std::move(error));
}

void SftpProtocol::answer_pending() {
    for (auto& [id, pending] : m_pending)
        m_ready.emplace_back(std::move(pending.reply), Packet{0, {}});
    m_pending.clear();
}

void SftpProtocol::sent(std::size_t n) {
    m_out_pos += n;
    if (m_out_pos == m_out.size()) {
        m_out.clear();
        m_out_pos = 0;
    } else if (m_out_pos > (1u << 20)) {
        // Moving the unsent tail costs time, so it waits until more than 1 MiB has been sent.
        // Views from unsent() don't survive it.
        m_out.erase(0, m_out_pos);
        m_out_pos = 0;
    }
}

} // namespace qarn::sftp::detail
