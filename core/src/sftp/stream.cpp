// Pipelined reads and writes of one remote file: many requests out at
// once, answers taken in any order, data handed on in file order.
#include "sftp/internal.hpp"

namespace qarn::sftp {

RemoteReader::RemoteReader(const Sftp& s, std::string handle) : m_sftp(s), m_handle(std::move(handle)) {}

void RemoteReader::request(std::list<Slot>::iterator where, std::uint64_t offset, std::uint32_t len,
                           std::vector<Request>& batch) {
    Slot slot;
    slot.offset = offset;
    slot.len = len;
    slot.tag = m_next_tag++;
    // DATA: its 4-byte length, the bytes, and the type and id before them.
    batch.push_back(Request{slot.tag, wire::kRead, wire::Writer().str(m_handle).u64(offset).u32(len).take(), len + 64});
    m_slots.insert(where, std::move(slot));
}

void RemoteReader::fill() {
    // Topped up in batches of at least eight, not one request per answer.
    if (m_eof || (!m_slots.empty() && m_slots.size() + 8 > kInFlight)) return;
    std::vector<Request> batch;
    std::uint32_t len = m_sftp.core().read_len;
    while (m_slots.size() < kInFlight) {
        request(m_slots.end(), m_next_offset, len, batch);
        m_next_offset += len;
    }
    m_sftp.send(std::move(batch), m_mailbox);
}

Result<void> RemoteReader::wait_front() {
    while (!m_slots.empty() && !m_slots.front().ready) {
        auto [tag, reply] = m_mailbox->take(kReplyLimit);
        if (!reply.ok()) return std::move(reply).take_error();
        auto it = m_slots.begin();
        while (it != m_slots.end() && it->tag != tag) ++it;
        if (it == m_slots.end()) continue; // past the end of the file, no longer wanted
        Packet packet = std::move(reply).take();
        if (packet.type == wire::kStatus) {
            if (wire::status_code(packet.body) != wire::kEof) {
                if (auto e = wire::status_error(packet.body)) return *e;
                return wire::protocol_error("read answered OK");
            }
            // The file ends at this offset: nothing at or after it is wanted.
            m_slots.erase(it, m_slots.end());
            m_eof = true;
            continue;
        }
        if (packet.type != wire::kData) return wire::protocol_error("expected data");
        wire::Reader r(packet.body);
        std::string_view data = TRY(r.str());
        if (data.size() > it->len) return wire::protocol_error("more data than asked for");
        if (data.empty()) {
            m_slots.erase(it, m_slots.end());
            m_eof = true;
            continue;
        }
        if (data.size() < it->len && !m_eof) {
            // A short answer: ask for the rest before anything later.
            std::vector<Request> batch;
            request(std::next(it), it->offset + data.size(), static_cast<std::uint32_t>(it->len - data.size()), batch);
            m_sftp.send(std::move(batch), m_mailbox);
        }
        it->len = static_cast<std::uint32_t>(data.size());
        it->begin = static_cast<std::size_t>(data.data() - packet.body.data());
        it->end = it->begin + data.size();
        it->body = std::move(packet.body);
        it->ready = true;
    }
    return {};
}

Result<std::size_t> RemoteReader::read(std::span<char> buf) {
    std::size_t out = 0;
    while (out < buf.size()) {
        fill();
        TRY(wait_front());
        if (m_slots.empty()) break;
        Slot& front = m_slots.front();
        std::size_t n = std::min(front.end - front.begin, buf.size() - out);
        std::copy_n(front.body.data() + front.begin, n, buf.data() + out);
        out += n;
        front.begin += n;
        if (front.begin == front.end) m_slots.pop_front();
    }
    return out;
}

Result<void> RemoteWriter::await_one() {
    auto [tag, reply] = m_mailbox->take(kReplyLimit);
    --m_out;
    if (!reply.ok()) return std::move(reply).take_error();
    if (reply->type != wire::kStatus) return wire::protocol_error("expected a status");
    if (auto e = wire::status_error(reply->body)) return *e;
    return {};
}

Result<void> RemoteWriter::write(std::string_view data) {
    std::uint32_t len = m_sftp.core().write_len;
    while (!data.empty()) {
        // Room for a few at a time keeps the batches from shrinking to one.
        while (m_out + 8 > kInFlight) TRY(await_one());
        std::vector<Request> batch;
        while (!data.empty() && m_out + batch.size() < kInFlight) {
            std::size_t n = std::min<std::size_t>(len, data.size());
            batch.push_back(Request{1, wire::kWrite, wire::Writer().str(m_handle).u64(m_offset).str(data.substr(0, n)).take(),
                                    1024});
            m_offset += n;
            data.remove_prefix(n);
        }
        m_out += batch.size();
        m_sftp.send(std::move(batch), m_mailbox);
    }
    return {};
}

Result<void> RemoteWriter::finish() {
    while (m_out > 0) TRY(await_one());
    return m_sftp.call_status(wire::kClose, wire::Writer().str(m_handle).take());
}

} // namespace qarn::sftp
