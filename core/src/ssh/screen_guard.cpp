#include "ssh/screen_guard.hpp"

#include "text/unicode.hpp"

namespace qarn::ssh::detail {

namespace {

// Where a piece of a long write may end: between two ASCII bytes the
// parser's text decoding is the same whether or not the write is cut.
std::size_t piece_end(std::string_view b) {
    if (b.size() <= Guard::kPiece) return b.size();
    for (std::size_t p = Guard::kPiece; p > Guard::kPiece / 2; --p)
        if (static_cast<unsigned char>(b[p - 1]) < 0x80 && static_cast<unsigned char>(b[p]) < 0x80) return p;
    return Guard::kPiece;
}

// The length of a well-formed UTF-8 sequence from its first byte; 0 for a
// byte that cannot start one.
std::size_t sequence_length(unsigned char c) {
    if (c >= 0xc2 && c < 0xe0) return 2;
    if (c >= 0xe0 && c < 0xf0) return 3;
    if (c >= 0xf0 && c < 0xf5) return 4;
    return 0;
}

// Whether the byte after `lead` keeps the sequence well-formed (no overlong
// form, no surrogate, nothing past U+10FFFF).
bool second_ok(unsigned char lead, unsigned char c) {
    if (lead == 0xe0) return c >= 0xa0 && c < 0xc0;
    if (lead == 0xed) return c >= 0x80 && c < 0xa0;
    if (lead == 0xf0) return c >= 0x90 && c < 0xc0;
    if (lead == 0xf4) return c >= 0x80 && c < 0x90;
    return c >= 0x80 && c < 0xc0;
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

} // namespace

void Guard::write(std::string_view bytes, Sink& sink) {
    if (!m_held.empty()) {
        m_join.assign(m_held);
        m_join.append(bytes);
        m_held.clear();
        bytes = m_join;
    }
    while (!bytes.empty()) {
        const std::size_t n = piece_end(bytes);
        pass(bytes.substr(0, n), sink);
        bytes.remove_prefix(n);
        if (!m_held.empty() && !bytes.empty()) {
            // A sequence cut by the end of a piece goes with the next one.
            m_rest.assign(m_held);
            m_rest.append(bytes);
            m_held.clear();
            m_join.swap(m_rest);
            bytes = m_join;
        }
    }
}

// A C1 control (from its second byte in UTF-8) as its 7-bit escape, which
// leaves the parser in ground as the C1 control would.
void Guard::c1(unsigned char second, Sink& sink) {
    if (second == 0x90 || second == 0x9b || second == 0x9d) return; // DCS, CSI, OSC: left out
    const char esc[2] = {'\x1b', static_cast<char>(second - 0x40)};
    sink.give(std::string_view(esc, 2));
}

// Text in ground, from b[i]: runs through as it is but for C1 controls and
// marks past kMarks in a row. Returns where the text stops (a control or
// the end); `from` is the first byte not given yet.
std::size_t Guard::text(std::string_view b, std::size_t i, std::size_t& from, Sink& sink) {
    const std::size_t n = b.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c >= 0x20 && c < 0x7f) {
            // A run of printable ASCII in one loop.
            do
                ++i;
            while (i < n && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) < 0x7f);
            m_marks = 0;
            m_rep_ok = true;
            continue;
        }
        if (c < 0x80) return i;
        m_rep_ok = false;
        // The parser's decoder keeps an unfinished sequence across controls,
        // escapes and writes, and finishes it with whatever byte comes next
        // (C2, NUL, 9B is a C1 control): only whole, well-formed sequences
        // reach it, anything else as U+FFFD.
        const std::size_t len = sequence_length(c);
        std::size_t j = i + 1;
        while (len != 0 && j < n && j < i + len && (j == i + 1 ? second_ok(c, static_cast<unsigned char>(b[j]))
                                                             : continuation(static_cast<unsigned char>(b[j]))))
            ++j;
        if (len != 0 && j == n && j < i + len) { // cut off by the end of the write
            if (i > from) sink.give(b.substr(from, i - from));
            m_held.assign(b.substr(i));
            from = n;
            return n;
        }
        if (len == 0 || j < i + len) {
            if (i > from) sink.give(b.substr(from, i - from));
            sink.give("\xef\xbf\xbd");
            from = i = j;
            m_marks = 0;
            continue;
        }
        char32_t cp = c & (0x7f >> len);
        for (std::size_t k = i + 1; k < j; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(b[k]) & 0x3f);
        const bool is_c1 = len == 2 && cp >= 0x80 && cp < 0xa0;
        const bool extra_mark = !is_c1 && text::is_zero_width(cp) && ++m_marks > kMarks;
        if (!text::is_zero_width(cp)) m_marks = 0;
        if (is_c1 || extra_mark) {
            if (i > from) sink.give(b.substr(from, i - from));
            if (is_c1) c1(static_cast<unsigned char>(b[i + 1]), sink);
            from = j;
        }
        i = j;
    }
    return i;
}

// The end of a whole CSI at b[at] with nothing to change in it (no leader,
// no intermediate, parameters within the bounds, not a REP): the parser ends
// it in ground. 0 for anything else, which goes byte by byte.
std::size_t Guard::plain_csi(std::string_view b, std::size_t at) const {
    const std::size_t n = b.size();
    if (at + 2 >= n || b[at] != '\x1b' || b[at + 1] != '[') return 0;
    long value = 0;
    int separators = 0;
    for (std::size_t i = at + 2; i < n; ++i) {
        const auto d = static_cast<unsigned char>(b[i]);
        if (d >= '0' && d <= '9') {
            value = value * 10 + (d - '0');
            if (value > kLargestParameter) return 0;
        } else if (d == ';' || d == ':') {
            if (++separators >= kParameters) return 0;
            value = 0;
        } else {
            if (d < 0x40 || d > 0x7e || (d == 'b' && !m_rep_ok)) return 0;
            return i + 1;
        }
    }
    return 0;
}

// Gives a string's ESC, held back, and b[at] in one write.
void Guard::held_esc(std::string_view b, std::size_t at, std::size_t& from, Sink& sink) {
    if (at > from) sink.give(b.substr(from, at - from));
    from = at + 1;
    const char both[2] = {'\x1b', b[at]};
    sink.give(std::string_view(both, 2));
}

// The transitions are those of vterm_input_write in libvterm 0.1.4 in UTF-8
// mode; the bytes pass in spans, and only what changes is written apart.
void Guard::pass(std::string_view b, Sink& sink) {
    std::size_t i = 0, from = 0; // b[from, i) is not given yet
    auto drop = [&](std::size_t at) { // leaves b[at] out
        if (at > from) sink.give(b.substr(from, at - from));
        from = at + 1;
    };
    const std::size_t n = b.size();
    while (i < n) {
        if (m_state == State::Ground) {
            i = text(b, i, from, sink);
            if (i == n) break;
            if (const std::size_t end = plain_csi(b, i); end != 0) {
                i = end;
                continue;
            }
        } else if (m_state == State::CsiArgs && !m_cut) {
            // Parameters within the bounds in one loop; the byte that ends
            // them, or would pass a bound, goes the long way below.
            long value = m_value;
            int separators = m_separators;
            for (; i < n; ++i) {
                const auto d = static_cast<unsigned char>(b[i]);
                if (d >= '0' && d <= '9') {
                    if (value * 10 + (d - '0') > kLargestParameter) break;
                    value = value * 10 + (d - '0');
                } else if ((d == ';' || d == ':') && separators + 1 < kParameters) {
                    ++separators;
                    value = 0;
                } else {
                    break;
                }
            }
            m_value = value;
            m_separators = separators;
            if (i == n) break;
        }
        const auto c = static_cast<unsigned char>(b[i++]);
        if (c == 0x00 || c == 0x7f) continue;
        if (c == 0x18 || c == 0x1a) {
            m_state = State::Ground;
            continue;
        }
        if (c == 0x1b) {
            if (m_state == State::String) {
                m_state = State::EscInString;
                // Held back to go with the byte after it, unless that byte is
                // here and no control.
                const auto next = i < n ? static_cast<unsigned char>(b[i]) : 0;
                m_esc_held = next < 0x20 || next == 0x7f;
                if (m_esc_held) drop(i - 1);
                continue;
            }
            if (m_state == State::EscInString) held_esc(b, i - 1, from, sink);
            m_state = State::Esc;
            continue;
        }
        if (c < 0x20 && !(c == 0x07 && m_state == State::String)) {
            // A bell between a string's ESC and the byte after it would end
            // the string where the ESC is not given yet; the model has no bell.
            if (c == 0x07 && m_state == State::EscInString) drop(i - 1);
            continue;
        }
        switch (m_state) {
        case State::Ground:
            break;
        case State::EscInString:
            if (m_esc_held) held_esc(b, i - 1, from, sink);
            if (c == '\\') {
                m_state = State::Ground;
                break;
            }
            m_state = State::Esc;
            [[fallthrough]];
        case State::Esc:
            if (c == 'P' || c == ']') {
                m_state = State::String;
                m_dcs = c == 'P';
            } else if (c == '[') {
                m_state = State::CsiLeader;
                m_leader = m_intermed = m_cut = false;
                m_separators = 0;
                m_value = 0;
            } else if (c >= 0x30 && c < 0x7f) {
                m_state = State::Ground;
            }
            break;
        case State::CsiLeader:
            if (c >= 0x3c && c <= 0x3f) {
                m_leader = true;
                break;
            }
            m_state = State::CsiArgs;
            [[fallthrough]];
        case State::CsiArgs:
            if (c >= '0' && c <= '9') {
                const long next = m_value * 10 + (c - '0');
                if (m_cut || next > kLargestParameter)
                    drop(i - 1);
                else
                    m_value = next;
                break;
            }
            if (c == ':' || c == ';') {
                if (m_cut || m_separators + 1 >= kParameters) {
                    m_cut = true;
                    drop(i - 1);
                } else {
                    ++m_separators;
                    m_value = 0;
                }
                break;
            }
            m_state = State::CsiIntermed;
            [[fallthrough]];
        case State::CsiIntermed:
            if (c >= 0x20 && c <= 0x2f) {
                m_intermed = true;
                break;
            }
            m_state = State::Ground;
            if (c == 'b' && !m_leader && !m_intermed && !m_rep_ok) {
                drop(i - 1);
                sink.give("\x18"); // CAN: the sequence ends and does nothing
            }
            break;
        case State::String:
            if (c == 0x07)
                m_state = State::Ground;
            else if (m_dcs)
                drop(i - 1);
            break;
        }
    }
    if (n > from) sink.give(b.substr(from, n - from));
}

} // namespace qarn::ssh::detail
