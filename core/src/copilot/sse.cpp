/*
 * Cuts a byte stream into lines and groups those into events, whatever the size of the pieces
 * feed() is given. Bytes of an unfinished line wait in m_line, and fields of an unfinished event
 * in m_event, until a later call completes them. An empty line hands the event to the callback, so
 * an event with no empty line after it is not delivered.
 */
#include "copilot/sse.hpp"

namespace qarn::copilot {

bool SseParser::feed(std::string_view bytes, const std::function<bool(SseEvent&)>& on_event) {
    if (m_failed) return false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A CR LF pair may be split between two calls, so the LF is dropped when it turns up; left
        // in, it would read as an empty line and end the event early.
        if (m_skip_lf) {
            m_skip_lf = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        std::size_t end = bytes.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            if (m_line.size() + (bytes.size() - i) > kMaxLine) return !(m_failed = true);
            m_line.append(bytes.substr(i));
            break;
        }
        if (m_line.size() + (end - i) > kMaxLine) return !(m_failed = true);
        m_line.append(bytes.substr(i, end - i));
        m_skip_lf = bytes[end] == '\r';
        i = end + 1;
        std::string l = std::move(m_line);
        m_line.clear();
        if (!line(l, on_event)) return !(m_failed = true);
    }
    return true;
}

bool SseParser::line(std::string_view l, const std::function<bool(SseEvent&)>& on_event) {
    if (l.empty()) {
        if (!m_has_data) {
            m_event = {};
            return true;
        }
        // The state is reset before the callback runs, so the next event starts empty whatever the
        // callback does with this one.
        SseEvent ev = std::move(m_event);
        m_event = {};
        m_has_data = false;
        return on_event(ev);
    }
    if (l.front() == ':') return true; // a comment (keep-alive)
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (m_event.data.size() + value.size() + 1 > kMaxData) return false;
        if (m_has_data) m_event.data += '\n';
        m_event.data.append(value);
        m_has_data = true;
    } else if (field == "event") {
        m_event.event = std::string(value);
    }
    return true;
}

} // namespace qarn::copilot
