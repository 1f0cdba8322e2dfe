#include "ssh/screen_guard.hpp"

#include "ssh/screen_scan.hpp"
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

void Guard::write(std::string_view bytes, std::span<const Measured> measured, Sink& sink) {
    Spans spans{measured, 0};
    if (!m_held.empty()) {
        spans.origin = -static_cast<std::ptrdiff_t>(m_held.size());
        m_join.assign(m_held);
        m_join.append(bytes);
        m_held.clear();
        bytes = m_join;
    }
    while (!bytes.empty()) {
        const std::size_t n = piece_end(bytes);
        pass(bytes.substr(0, n), spans, sink);
        bytes.remove_prefix(n);
        spans.origin += static_cast<std::ptrdiff_t>(n);
        if (!m_held.empty() && !bytes.empty()) {
            // A sequence cut by the end of a piece goes with the next one.
            spans.origin -= static_cast<std::ptrdiff_t>(m_held.size());
            m_rest.assign(m_held);
            m_rest.append(bytes);
            m_held.clear();
            m_join.swap(m_rest);
            bytes = m_join;
        }
    }
}

void Guard::write_measured(std::string_view bytes, Sink& sink) {
    if (m_state != State::Ground || !m_held.empty() || !scan::ends_outside_escape(bytes)) {
        // Only the parser's ground makes the span plain, and it must leave
        // the parser there.
        write(bytes, sink);
        return;
    }
    // No UTF-8 here: a piece may end anywhere.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
        sink.give(bytes.substr(at, kPiece));
    // Only a glyph changes what the guard keeps of the text.
    if (!m_rep_ok || m_marks != 0)
        skip(Measured{0, 0, scan::last_glyph(bytes, 0, bytes.size()) != std::string_view::npos});
}

// What a measured span given in ground changes of the guard's state.
void Guard::skip(const Measured& m) {
    if (m.glyph) {
        m_rep_ok = true;
        m_marks = 0;
    }
}

// A C1 control (from its second byte in UTF-8) as its 7-bit escape, which
// leaves the parser in ground as the C1 control would.
void Guard::c1(unsigned char second, Sink& sink) {
    if (second == 0x90 || second == 0x9b || second == 0x9d) return; // DCS, CSI, OSC: left out
    const char esc[2] = {'\x1b', static_cast<char>(second - 0x40)};
    sink.give(std::string_view(esc, 2));
}

// The end of a whole CSI at b[at], before stop, with nothing to change in it
// (at most a leader byte, no intermediate, parameters within the bounds, not
// a REP the parser cannot take): the parser ends it in ground. 0 for
// anything else, which goes byte by byte. Inlined into ground(), where
// it runs once a control sequence.
inline std::size_t Guard::plain_csi(std::string_view b, std::size_t at, std::size_t stop) const {
    if (at + 2 >= stop || b[at + 1] != '[') return 0;
    const auto first = static_cast<unsigned char>(b[at + 2]);
    const bool leader = first >= 0x3c && first <= 0x3f;
    const std::size_t k = scan::params_end(b, at + 2 + leader, stop);
    if (k >= stop) return 0; // cut off, or past the bounds (npos)
    const auto d = static_cast<unsigned char>(b[k]);
    if (d < 0x40 || d > 0x7e || (d == 'b' && !leader && !m_rep_ok)) return 0;
    return k + 1;
}

// In ground, from b[i] up to stop: printable ASCII, C0 controls but ESC,
// control sequences with nothing to change and UTF-8 text run through in
// one loop. Returns where it stops: stop, the end of b (a UTF-8 sequence
// held), or an ESC for the byte-by-byte transitions.
std::size_t Guard::ground(std::string_view b, std::size_t i, std::size_t stop, std::size_t& from, Sink& sink) {
    while (i < stop) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (scan::printable(c)) {
            i = scan::printable_end(b, i + 1, stop);
            m_marks = 0;
            m_rep_ok = true;
        } else if (c == 0x1b) {
            const std::size_t end = plain_csi(b, i, stop);
            if (end == 0) return i;
            i = end;
        } else if (c < 0x80) {
            ++i; // C0 controls (CAN and SUB too) and DEL leave the parser in ground
        } else {
            i = utf8(b, i, from, sink);
        }
    }
    return i;
}

// A UTF-8 sequence (or what is not one) at b[i]; returns the byte after it.
// The parser's decoder keeps an unfinished sequence across controls, escapes
// and writes, and finishes it with whatever byte comes next (C2, NUL, 9B is
// a C1 control): only whole, well-formed sequences reach it, anything else
// as U+FFFD. C1 controls and marks past kMarks in a row are left out.
std::size_t Guard::utf8(std::string_view b, std::size_t i, std::size_t& from, Sink& sink) {
    const std::size_t n = b.size();
    const auto c = static_cast<unsigned char>(b[i]);
    m_rep_ok = false;
    const std::size_t len = sequence_length(c);
    std::size_t j = i + 1;
    while (
        len != 0 && j < n && j < i + len &&
        (j == i + 1 ? second_ok(c, static_cast<unsigned char>(b[j])) : continuation(static_cast<unsigned char>(b[j]))))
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
        from = j;
        m_marks = 0;
        return j;
    }
    char32_t cp = c & (0x7f >> len);
    for (std::size_t k = i + 1; k < j; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(b[k]) & 0x3f);
    const bool is_c1 = len == 2 && cp >= 0x80 && cp < 0xa0;
    const bool zero_width = !is_c1 && text::is_zero_width(cp);
    m_marks = zero_width ? m_marks + 1 : 0;
    if (is_c1 || m_marks > kMarks) {
        if (i > from) sink.give(b.substr(from, i - from));
        if (is_c1) c1(static_cast<unsigned char>(b[i + 1]), sink);
        from = j;
    }
    return j;
}

// Parameters within the bounds from b[i], in one loop; returns the byte
// that ends them, or would pass a bound, for the transitions.
std::size_t Guard::csi_args(std::string_view b, std::size_t i) {
    long value = m_value;
    int separators = m_separators;
    for (; i < b.size(); ++i) {
        const auto d = static_cast<unsigned char>(b[i]);
        if (d >= '0' && d <= '9') {
            if (value * 10 + (d - '0') > scan::kLargestParameter) break;
            value = value * 10 + (d - '0');
        } else if ((d == ';' || d == ':') && separators + 1 < scan::kParameters) {
            ++separators;
            value = 0;
        } else {
            break;
        }
    }
    m_value = value;
    m_separators = separators;
    return i;
}

// Leaves b[at] out.
void Guard::drop(std::string_view b, std::size_t at, std::size_t& from, Sink& sink) {
    if (at > from) sink.give(b.substr(from, at - from));
    from = at + 1;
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
// Measured spans that start in ground and end outside an escape are passed
// over.
void Guard::pass(std::string_view b, Spans spans, Sink& sink) {
    std::size_t i = 0, from = 0; // b[from, i) is not given yet
    const std::size_t n = b.size();
    auto next = spans.list.begin();
    // b[k] is at k + origin in the write; a span not wholly in b is read.
    auto in_b = [&](std::size_t p) { return static_cast<std::ptrdiff_t>(p) - spans.origin; };
    while (i < n) {
        if (m_state == State::Ground) {
            while (next != spans.list.end() && in_b(next->start) < static_cast<std::ptrdiff_t>(i))
                ++next;
            std::size_t stop = n;
            if (next != spans.list.end() && in_b(next->end) <= static_cast<std::ptrdiff_t>(n)) {
                stop = static_cast<std::size_t>(in_b(next->start));
                if (stop == i) {
                    const Measured& m = *next++;
                    const auto end = static_cast<std::size_t>(in_b(m.end));
                    if (scan::ends_outside_escape(b.substr(i, end - i))) {
                        i = end;
                        skip(m);
                    }
                    continue; // else read as it is
                }
            }
            i = ground(b, i, stop, from, sink);
            if (i >= stop) continue;
        } else if (m_state == State::CsiArgs && !m_cut) {
            i = csi_args(b, i);
            if (i == n) break;
        }
        step(b, i++, from, sink);
    }
    if (n > from) sink.give(b.substr(from, n - from));
}

// One byte, b[i], through the transitions.
void Guard::step(std::string_view b, std::size_t i, std::size_t& from, Sink& sink) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x20 || c == 0x7f) {
        if (control(c, b, i, from, sink)) return;
    }
    switch (m_state) {
    case State::Ground:
        break;
    case State::EscInString:
        if (m_esc_held) held_esc(b, i, from, sink);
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
    default:
        sequence(c, b, i, from, sink);
        break;
    }
}

// A control byte, b[i]; false for a bell that ends a string, which the
// string's transitions take.
bool Guard::control(unsigned char c, std::string_view b, std::size_t i, std::size_t& from, Sink& sink) {
    if (c == 0x00 || c == 0x7f) return true;
    if (c == 0x18 || c == 0x1a) {
        m_state = State::Ground;
        return true;
    }
    if (c == 0x1b) {
        if (m_state == State::String) {
            m_state = State::EscInString;
            // Held back to go with the byte after it, unless that byte is
            // here and no control.
            const auto next = i + 1 < b.size() ? static_cast<unsigned char>(b[i + 1]) : 0;
            m_esc_held = next < 0x20 || next == 0x7f;
            if (m_esc_held) drop(b, i, from, sink);
            return true;
        }
        if (m_state == State::EscInString) held_esc(b, i, from, sink);
        m_state = State::Esc;
        return true;
    }
    if (c == 0x07 && m_state == State::String) return false;
    // A bell between a string's ESC and the byte after it would end the
    // string where the ESC is not given yet; the model has no bell.
    if (c == 0x07 && m_state == State::EscInString) drop(b, i, from, sink);
    return true;
}

// A byte inside a control sequence or a string, b[i].
void Guard::sequence(unsigned char c, std::string_view b, std::size_t i, std::size_t& from, Sink& sink) {
    switch (m_state) {
    case State::CsiLeader:
        if (c >= 0x3c && c <= 0x3f) {
            m_leader = true;
            return;
        }
        m_state = State::CsiArgs;
        [[fallthrough]];
    case State::CsiArgs:
        if (c >= '0' && c <= '9') {
            const long next = m_value * 10 + (c - '0');
            if (m_cut || next > scan::kLargestParameter)
                drop(b, i, from, sink);
            else
                m_value = next;
            return;
        }
        if (c == ':' || c == ';') {
            if (m_cut || m_separators + 1 >= scan::kParameters) {
                m_cut = true;
                drop(b, i, from, sink);
            } else {
                ++m_separators;
                m_value = 0;
            }
            return;
        }
        m_state = State::CsiIntermed;
        [[fallthrough]];
    case State::CsiIntermed:
        if (c >= 0x20 && c <= 0x2f) {
            m_intermed = true;
            return;
        }
        m_state = State::Ground;
        if (c == 'b' && !m_leader && !m_intermed && !m_rep_ok) {
            drop(b, i, from, sink);
            sink.give("\x18"); // CAN: the sequence ends and does nothing
        }
        return;
    case State::String:
        if (c == 0x07)
            m_state = State::Ground;
        else if (m_dcs)
            drop(b, i, from, sink);
        return;
    default:
        return;
    }
}

} // namespace qarn::ssh::detail
