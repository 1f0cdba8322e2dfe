// Server-Sent Events: bytes in, events out, with caps on what a server can
// make us hold (one line, one event's data).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qarn::copilot {

struct SseEvent {
    std::string event; // "" when the server named none
    std::string data;  // "data:" lines joined with "\n"
};

class SseParser {
public:
    static constexpr std::size_t kMaxLine = 1u << 20;
    static constexpr std::size_t kMaxData = 8u << 20;

    // Feeds a piece of the stream; `on_event` runs for each complete event.
    // False when the stream broke a cap (the parser is then stuck failing)
    // or when `on_event` returned false.
    bool feed(std::string_view bytes, const std::function<bool(SseEvent&)>& on_event);

private:
    bool line(std::string_view l, const std::function<bool(SseEvent&)>& on_event);
    std::string m_line;
    SseEvent m_event;
    bool m_has_data = false;
    bool m_failed = false;
    bool m_skip_lf = false;
};

} // namespace qarn::copilot
