// The slots form a ring in file order: m_head holds the lowest offset, new
// ranges join at the tail. A slot keeps one request out until its range is
// in whole; a tag carries its slot's index in the low byte, so a reply finds
// its slot without a search, and a stale tag (a range dropped at the end of
// the file) finds a slot that no longer waits for it.
#include "sftp/reader.hpp"

#include <algorithm>

namespace qarn::sftp {

static_assert(RemoteReader::kInFlight <= 256, "a slot's index rides in the tag's low byte");

RemoteReader::RemoteReader(const Sftp& s, std::string handle)
    : RemoteReader([&s](std::vector<Request> batch, const std::shared_ptr<Mailbox>& mb) { s.send(std::move(batch), mb); },
                   s.core().read_len, std::move(handle)) {}

RemoteReader::RemoteReader(SendFn send, std::uint32_t read_len, std::string handle)
    : m_send(std::move(send)), m_read_len(read_len), m_handle(std::move(handle)),
      m_depth(depth_for(read_len)) {}

std::size_t RemoteReader::depth_for(std::uint32_t read_len) {
    return std::clamp<std::size_t>(kInFlightBytes / std::max<std::uint32_t>(read_len, 1), 8, kInFlight);
}

void RemoteReader::send(std::vector<Request> batch) {
    if (!batch.empty()) m_send(std::move(batch), m_mailbox);
}

void RemoteReader::ask(std::size_t index, std::vector<Request>& batch) {
    Slot& s = m_slots[index];
    s.tag = (m_next_seq++ << 8) | index;
    s.state = State::Asking;
    s.proof = m_proven;
    std::uint32_t want = s.len - s.got;
    // DATA: its 4-byte length, the bytes, and the type and id before them.
    batch.push_back(
        Request{s.tag, wire::kRead, wire::Writer().str(m_handle).u64(s.offset + s.got).u32(want).take(), want + 64});
}

void RemoteReader::fill() {
    // Topped up in batches of at least eight, not one request per answer,
    // and never past an end of file that is still to be checked.
    if (m_ended || m_unsure > 0 || (m_count > 0 && m_count + m_depth / 8 > m_depth)) return;
    std::vector<Request> batch;
    while (m_count < m_depth) {
        std::size_t index = (m_head + m_count) % kInFlight;
        m_slots[index] = Slot{};
        m_slots[index].offset = m_next_offset;
        m_slots[index].len = m_read_len;
        m_next_offset += m_read_len;
        ++m_count;
        ask(index, batch);
    }
    send(std::move(batch));
}

Result<void> RemoteReader::take_reply() {
    auto [tag, reply] = m_mailbox->take(kReplyLimit);
    if (!reply.ok()) return std::move(reply).take_error();
    std::size_t index = tag & 0xFF;
    if (index >= kInFlight || tag == 0 || m_slots[index].tag != tag) return {}; // no longer wanted
    m_slots[index].tag = 0;
    std::vector<Request> batch;
    TRY(on_reply(index, std::move(reply).take(), batch));
    if (m_unsure > 0) recheck(batch);
    send(std::move(batch));
    return {};
}

Result<void> RemoteReader::on_reply(std::size_t index, Packet packet, std::vector<Request>& batch) {
    if (packet.type == wire::kData) return on_data(index, std::move(packet.body), batch);
    if (packet.type != wire::kStatus) return wire::protocol_error("expected data");
    if (wire::status_code(packet.body) != wire::kEof) {
        if (auto e = wire::status_error(packet.body)) return *e;
        return wire::protocol_error("read answered OK");
    }
    on_end(index);
    return {};
}

Result<void> RemoteReader::on_data(std::size_t index, std::string body, std::vector<Request>& batch) {
    Slot& s = m_slots[index];
    wire::Reader r(body);
    std::string_view data = TRY(r.str());
    std::size_t n = data.size();
    if (n > s.len - s.got) return wire::protocol_error("more data than asked for");
    if (n == 0) {
        // Not the end of the file (that is a STATUS): asked again, a few times.
        if (++s.empty >= kMaxEmpty)
            return AnyError::text("the SFTP server answered a read with no data " + std::to_string(kMaxEmpty) +
                                  " times in a row");
        ask(index, batch);
        return {};
    }
    s.empty = 0;
    if (s.got == 0) {
        s.base = static_cast<std::size_t>(data.data() - body.data());
        body.resize(s.base + n);
        s.store = std::move(body);
    } else {
        s.store.reserve(s.base + s.len);
        s.store.append(data);
    }
    s.got += static_cast<std::uint32_t>(n);
    m_proven = std::max(m_proven, s.offset + s.got);
    if (s.got < s.len)
        ask(index, batch); // a short reply: its rest, whatever the other slots answered
    else
        s.state = State::Full;
    return {};
}

void RemoteReader::on_end(std::size_t index) {
    std::size_t pos = position_of(index);
    for (std::size_t i = 0; i < pos; ++i) {
        if (at(i).state != State::Full) {
            m_slots[index].state = State::Unsure;
            ++m_unsure;
            return;
        }
    }
    // Right after the last byte received: the file ends here.
    m_slots[index].state = State::Ended;
    for (std::size_t i = pos + 1; i < m_count; ++i) at(i).tag = 0;
    m_count = pos + 1;
    m_unsure = 0;
    m_ended = true;
}

void RemoteReader::recheck(std::vector<Request>& batch) {
    // An end of file is asked again once every byte before it is in, or at
    // once when data received since it was asked shows the file goes on
    // (only new data counts, so a server that keeps contradicting itself
    // cannot keep the reader asking without progress).
    bool all_in = true;
    for (std::size_t i = 0; i < m_count; ++i) {
        Slot& s = at(i);
        bool disproved = s.offset + s.got < m_proven && m_proven > s.proof;
        if (s.state == State::Unsure && (all_in || disproved)) {
            --m_unsure;
            ask((m_head + i) % kInFlight, batch);
        }
        all_in = all_in && s.state == State::Full;
    }
}

Result<std::size_t> RemoteReader::read(std::span<char> buf) {
    std::size_t out = 0;
    while (out < buf.size()) {
        fill();
        if (m_count == 0) break; // the end of the file, all handed out
        Slot& front = at(0);
        if (front.taken < front.got) {
            std::size_t n = std::min<std::size_t>(front.got - front.taken, buf.size() - out);
            std::copy_n(front.store.data() + front.base + front.taken, n, buf.data() + out);
            out += n;
            front.taken += static_cast<std::uint32_t>(n);
        } else if (front.state == State::Full || front.state == State::Ended) {
            front.store = std::string();
            m_head = (m_head + 1) % kInFlight;
            --m_count;
        } else {
            TRY(take_reply());
        }
    }
    return out;
}

} // namespace qarn::sftp
