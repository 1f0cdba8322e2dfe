// Pipelined writes of one remote file: many requests out at once, answers
// taken in any order (the reads are in reader.cpp).
#include "sftp/internal.hpp"

namespace qarn::sftp {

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
