/*
 * Moves text between the page and the server's clipboard. Local text is stored and offered by
 * set_local, and encoded only when the server requests it. In the other direction a server copy
 * becomes a queued event, handle turns it into a paste request, and the answer's text waits in the
 * outbox until flush can send it. m_local and m_last_remote are never both set: whichever side
 * copied last clears the other's text.
 */
#include "rdp/clipboard.hpp"

#include "text/decode.hpp"
#include "text/unicode.hpp"

namespace qarn::rdp {

std::string lf_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when LF follows, so a lone CR survives: "a\r\nb\rc" becomes "a\nb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::vector<std::uint8_t> text_for_server(std::string_view utf8) {
    std::string lf = lf_line_breaks(utf8);
    std::vector<std::uint8_t> out;
    out.reserve(lf.size() * 2 + 4);
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < lf.size();) {
        char32_t c = text::decode_one(lf, i);
        // Breaks were reduced to LF above, so an existing CR LF doesn't come out as CR CR LF.
        if (c == U'\n') unit('\r');
        if (c > 0xFFFF) {
            // Surrogate pair: U+1F600 gives v = 0xF600, so the units 0xD83D and 0xDE00, written as
            // 3D D8 00 DE.
            std::uint32_t v = c - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(c);
        }
    }
    unit(0);
    return out;
}

std::optional<std::string> text_from_server(const std::uint8_t* data, std::size_t size) {
    std::size_t end = 0;
    // Steps by whole units, so the two adjacent zero bytes in 41 00 00 01 are not taken for a
    // terminator.
    while (end + 1 < size && (data[end] | data[end + 1]) != 0)
        end += 2;
    if (end + 1 >= size) end = size; // no terminator: every whole unit
    return text::strict_utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(data), end),
                                      text::ByteOrder::Little);
}

ClipQueue::Pushed ClipQueue::push(ClipEvent event) {
    bool answer = std::holds_alternative<clip::RemoteText>(event) || std::holds_alternative<clip::PasteFailed>(event);
    if (std::holds_alternative<clip::RemoteCopy>(event)) {
        // Searched before the limit is checked, so a repeated copy on a full queue is Merged, not
        // Dropped. The waiting event keeps its place.
        for (const auto& e : m_events)
            if (std::holds_alternative<clip::RemoteCopy>(e)) return Pushed::Merged;
    }
    if (!answer && m_events.size() >= kClipQueueLimit) return Pushed::Dropped;
    m_events.push_back(std::move(event));
    return Pushed::Queued;
}

std::optional<ClipEvent> ClipQueue::pop() {
    if (m_events.empty()) return std::nullopt;
    ClipEvent e = std::move(m_events.front());
    m_events.pop_front();
    return e;
}

bool ChunkGate::pass(std::uint32_t flags, std::size_t size, std::size_t total) {
    if (flags & kFirst) {
        m_open = total <= m_limit;
        m_total = total;
        m_seen = 0;
    }
    if (!m_open) return false;
    // m_seen never exceeds m_total, so the subtraction can't wrap. With 10 bytes announced and 6
    // seen, a chunk of 5 closes the gate, and later chunks fail until the next first one.
    if (size > m_total - m_seen) {
        m_open = false;
        return false;
    }
    m_seen += size;
    if (flags & kLast) m_open = false;
    return true;
}

bool ClipboardOutbox::flush(runtime::OutputGate* gate, const runtime::Sender<events::SessionEvent>& events) {
    if (!m_waiting) return false;
    const std::size_t bytes = m_waiting->size();
    // A text larger than the gate's whole room would wait forever on the size test alone; it goes
    // out once nothing is outstanding.
    if (gate && gate->outstanding() != 0 && bytes > gate->room()) return true;
    // Counted before it is handed on: the page may acknowledge it at once.
    if (gate) gate->sent(bytes);
    events.send(events::Clipboard{std::move(*m_waiting)});
    m_waiting.reset();
    return false;
}

Result<void> ClipboardState::announce(ClipChannel& channel) { return channel.copy(m_local.has_value()); }

Result<void> ClipboardState::set_local(std::string text, ClipChannel& channel) {
    if (text.empty() || text.size() > kClipboardLimit) return qarn::ok();
    // The second comparison stops an echo: text the page just received from the server is not
    // offered back to it.
    if (m_local == text || m_last_remote == text) return qarn::ok();
    m_local = std::move(text);
    m_last_remote.reset();
    if (channel.initialised()) return announce(channel);
    m_pending_announce = true;
    return qarn::ok();
}

Result<void> ClipboardState::paste(ClipChannel& channel, Clock::time_point now) {
    if (m_paste_since && now - *m_paste_since < kPasteAnswerLimit) {
        m_paste_again = true;
        return qarn::ok();
    }
    // Over an overdue request, its late answer may still come and be taken
    // for this one; asking once more after whichever answer comes first
    // makes sure the newest copy is the one the page ends with.
    const bool overdue = m_paste_since.has_value();
    m_paste_since = now;
    m_paste_again = overdue;
    auto sent = channel.paste();
    // A request that was never sent gets no answer; left open, it would hold back later copies for
    // the full limit.
    if (!sent.ok()) m_paste_since.reset();
    return sent;
}

Result<void> ClipboardState::answered(ClipChannel& channel, Clock::time_point now) {
    // Cleared first, so paste sees no open request and sends at once. That also leaves
    // m_paste_again false, so one answer causes at most one further request.
    m_paste_since.reset();
    if (!m_paste_again) return qarn::ok();
    return paste(channel, now);
}

Result<void> ClipboardState::handle(ClipEvent event, ClipChannel& channel, ClipboardOutbox& out,
                                    Clock::time_point now) {
    if (std::holds_alternative<clip::RequestFormatList>(event)) {
        // The channel starts (again): nothing of ours is open on it.
        m_pending_announce = false;
        // An answer from before the restart may never come, and a request still marked open would
        // delay the next copy.
        m_paste_since.reset();
        m_paste_again = false;
        return announce(channel);
    }
    if (std::holds_alternative<clip::Ready>(event)) {
        if (!m_pending_announce) return qarn::ok();
        m_pending_announce = false;
        return announce(channel);
    }
    if (std::holds_alternative<clip::RemoteCopy>(event)) {
        if (!channel.initialised()) return qarn::ok();
        return paste(channel, now);
    }
    if (auto* request = std::get_if<clip::FormatDataRequest>(&event)) {
        // A request we can't serve still gets a reply, a failed one.
        if (request->format != kUnicodeText || !m_local) return channel.reply(std::nullopt);
        return channel.reply(text_for_server(*m_local));
    }
    // An answer: taken only while our request is open.
    if (!m_paste_since) return qarn::ok();
    if (auto* remote = std::get_if<clip::RemoteText>(&event)) {
        std::string text = lf_line_breaks(remote->text);
        // The server's copy replaces ours, so its data requests fail until set_local stores a new
        // text.
        m_local.reset();
        m_last_remote = text;
        out.put(std::move(text));
    }
    // PasteFailed arrives here too: it closes the request and leaves both stored texts as they
    // were.
    return answered(channel, now);
}

} // namespace qarn::rdp
