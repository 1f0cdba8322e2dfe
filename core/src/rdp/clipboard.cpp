#include "rdp/clipboard.hpp"

#include "text/unicode.hpp"

namespace qarn::rdp {

std::string lf_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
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
        if (c == U'\n') unit('\r');
        if (c > 0xFFFF) {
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
    std::u32string chars;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t u = data[i] | (std::uint32_t{data[i + 1]} << 8);
        if (u == 0) break;
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= size) return std::nullopt;
            std::uint32_t low = data[i + 2] | (std::uint32_t{data[i + 3]} << 8);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            chars += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else {
            chars += static_cast<char32_t>(u);
        }
    }
    std::string out;
    for (char32_t c : chars) text::append_utf8(out, c);
    return out;
}

Result<void> ClipboardState::announce(ClipChannel& channel) { return channel.copy(m_local.has_value()); }

Result<void> ClipboardState::set_local(std::string text, ClipChannel& channel) {
    if (text.empty() || text.size() > kClipboardLimit) return qarn::ok();
    if (m_local == text || m_last_remote == text) return qarn::ok();
    m_local = std::move(text);
    m_last_remote.reset();
    if (channel.initialised()) return announce(channel);
    m_pending_announce = true;
    return qarn::ok();
}

Result<void> ClipboardState::handle(ClipEvent event, ClipChannel& channel,
                                    const runtime::Sender<events::SessionEvent>& events) {
    if (std::holds_alternative<clip::RequestFormatList>(event)) {
        m_pending_announce = false;
        return announce(channel);
    }
    if (std::holds_alternative<clip::Ready>(event)) {
        if (!m_pending_announce) return qarn::ok();
        m_pending_announce = false;
        return announce(channel);
    }
    if (std::holds_alternative<clip::RemoteCopy>(event)) {
        if (!channel.initialised()) return qarn::ok();
        return channel.paste();
    }
    if (auto* request = std::get_if<clip::FormatDataRequest>(&event)) {
        if (request->format != kUnicodeText || !m_local) return channel.reply(std::nullopt);
        return channel.reply(text_for_server(*m_local));
    }
    auto& remote = std::get<clip::RemoteText>(event);
    std::string text = lf_line_breaks(remote.text);
    m_local.reset();
    m_last_remote = text;
    events.send(events::Clipboard{std::move(text)});
    return qarn::ok();
}

} // namespace qarn::rdp
