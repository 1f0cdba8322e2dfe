// The thread-safe side of the client: requests are posted to the session's
// worker in batches, replies come back through the caller's mailbox.
#include "json/write.hpp"
#include "sftp/channel.hpp"
#include "sftp/sftp.hpp"
#include "text/unicode.hpp"

#include <charconv>

namespace qarn::sftp {

// Requests travel to the session's worker thread in batches, and replies come back through a
// Mailbox that the caller waits on. send wraps the requests in a Batch and posts it; once on the
// worker, the batch hands each request to the channel with a callback that puts the reply in the
// mailbox under the request's tag. call and call_status build on this for one request and block
// for its reply, while close_handle does not wait. Apart from that exchange, to_json writes a
// finished listing as JSON text.
void Mailbox::put(std::uint64_t tag, Result<Packet> reply) {
    {
        std::lock_guard lock(m_mutex);
        m_replies.emplace_back(tag, std::move(reply));
    }
    m_cv.notify_all();
}

std::pair<std::uint64_t, Result<Packet>> Mailbox::take(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a reply already queued is returned even with a
    // limit of zero. Replies leave in order of arrival, not of sending, which is why the tag comes
    // along. A timeout returns tag 0, and its text counts whole seconds: 1500 ms reads as "1 s".
    if (!m_cv.wait_for(lock, limit, [&] { return !m_replies.empty(); }))
        return {0, AnyError::text("the SFTP server did not answer within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                  " s")};
    auto front = std::move(m_replies.front());
    m_replies.pop_front();
    return front;
}

namespace {

// A batch that answers its requests with the session's end when the worker
// drops it unrun.
struct Batch {
    std::vector<Request> requests;
    std::shared_ptr<Mailbox> mailbox;
    std::weak_ptr<detail::SftpChannel> channel;
    bool ran = false;

    // Without these answers a caller blocked in take would sit out its whole limit for requests
    // that can no longer be sent.
    ~Batch() {
        if (ran) return;
        for (auto& r : requests)
            mailbox->put(r.tag, AnyError::text("the SSH session has ended"));
    }
    void run() {
        ran = true;
        auto chan = channel.lock();
        for (auto& r : requests) {
            if (!chan) {
                mailbox->put(r.tag, AnyError::text("the SFTP channel has closed"));
                continue;
            }
            // The callback shares ownership of the mailbox, so a reply that comes after its caller
            // timed out still has somewhere to land.
            chan->request(r.type, r.body, r.reply_cap,
                          [mb = mailbox, tag = r.tag](Result<Packet> reply) { mb->put(tag, std::move(reply)); });
        }
    }
};

} // namespace

void Sftp::send(std::vector<Request> requests, const std::shared_ptr<Mailbox>& mailbox) const {
    if (requests.empty()) return;
    // Copies of the posted task share this one Batch, so its destructor runs once, after the last
    // copy is gone.
    auto batch = std::make_shared<Batch>();
    batch->requests = std::move(requests);
    batch->mailbox = mailbox;
    batch->channel = m_core->channel;
    ssh::SshSession session = m_session;
    session.on_worker([batch](ssh_session) { batch->run(); });
}

Result<Packet> Sftp::call(std::uint8_t type, std::string body, std::uint32_t reply_cap) const {
    auto mailbox = std::make_shared<Mailbox>();
    std::vector<Request> one;
    one.push_back(Request{1, type, std::move(body), reply_cap});
    send(std::move(one), mailbox);
    // The mailbox is new and holds one request's reply, so the tag needs no check.
    return mailbox->take(kReplyLimit).second;
}

Result<void> Sftp::call_status(std::uint8_t type, std::string body) const {
    Packet reply = TRY(call(type, std::move(body)));
    if (reply.type != wire::kStatus) return wire::protocol_error("expected a status");
    if (auto e = wire::status_error(reply.body)) return *e;
    return {};
}

void Sftp::close_handle(std::string handle) const {
    std::vector<Request> one;
    one.push_back(Request{1, wire::kClose, wire::Writer().str(handle).take(), wire::kMaxReply});
    send(std::move(one), std::make_shared<Mailbox>());
}

namespace {

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so to_chars can't run out of room.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_optional(std::string& out, const std::optional<std::uint32_t>& n) {
    if (n) append_number(out, *n);
    else out += "null";
}

} // namespace

// Written straight into the answer: a folder of 100,000 entries made a
// document first takes several times the answer's memory and time.
std::string to_json(const Listing& listing) {
    // An entry's keys, punctuation and quotes take up to 79 bytes, leaving 31 of the 110 for its
    // three numbers. Escaped names can exceed the estimate; the string then just grows.
    std::size_t size = 32 + listing.path.size();
    for (const auto& e : listing.entries) size += 110 + e.name.size() + e.path.size();
    std::string out;
    out.reserve(size);
    out += "{\"path\":";
    json::append_quoted(out, listing.path);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const RemoteEntry& e = listing.entries[i];
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        json::append_quoted(out, e.name);
        out += ",\"path\":";
        json::append_quoted(out, e.path);
        out += e.is_dir ? ",\"isDir\":true" : ",\"isDir\":false";
        out += e.is_link ? ",\"isLink\":true,\"size\":" : ",\"isLink\":false,\"size\":";
        append_number(out, e.size);
        out += ",\"modified\":";
        append_optional(out, e.modified);
        out += ",\"mode\":";
        append_optional(out, e.mode);
        out += '}';
    }
    out += "]}";
    return out;
}

} // namespace qarn::sftp
