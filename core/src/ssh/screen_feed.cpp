#include "ssh/screen_feed.hpp"

#include "ssh/screen_scan.hpp"

#include <algorithm>

namespace qarn::ssh::detail {

using scan::plain;
using scan::printable;
using scan::sgr_length;

// The transitions of vterm_input_write in libvterm 0.1.4 (UTF-8 mode, so no
// C1 controls), reduced to the states; only ground matters to the feeder.
void ParserMirror::step(unsigned char c) {
    if (c == 0x00 || c == 0x7f) return; // ignored everywhere
    if (c == 0x18 || c == 0x1a) {       // CAN, SUB
        m_state = State::Ground;
        return;
    }
    if (c == 0x1b) {
        m_state = m_state == State::String ? State::EscInString : State::Esc;
        return;
    }
    if (c < 0x20 && !(c == 0x07 && m_state == State::String)) return; // C0 controls run inside sequences
    switch (m_state) {
    case State::EscInString:
        if (c == '\\') {
            m_state = State::Ground;
            return;
        }
        m_state = State::Esc;
        [[fallthrough]];
    case State::Esc:
        if (c == 'P' || c == ']')
            m_state = State::String;
        else if (c == '[')
            m_state = State::CsiLeader;
        else if (c >= 0x30 && c < 0x7f)
            m_state = State::Ground;
        return; // intermediates (and stray bytes) keep the escape open
    case State::CsiLeader:
        if (c >= 0x3c && c <= 0x3f) return;
        [[fallthrough]];
    case State::CsiArgs:
        if ((c >= '0' && c <= '9') || c == ':' || c == ';') {
            m_state = State::CsiArgs;
            return;
        }
        [[fallthrough]];
    case State::CsiIntermed:
        m_state = c >= 0x20 && c <= 0x2f ? State::CsiIntermed : State::Ground;
        return;
    case State::String:
        if (c == 0x07) m_state = State::Ground;
        return;
    case State::Ground:
        return;
    }
}

// A stretch the feeder may simulate: plain bytes and complete SGR sequences
// (which change only the pen, never the cursor or the text), from ground.
Feeder::Stretch Feeder::measure(std::string_view b, std::size_t k) {
    Stretch s;
    s.boundary = k;
    while (k < b.size()) {
        const auto c = static_cast<unsigned char>(b[k]);
        if (printable(c)) {
            const std::size_t run = scan::printable_end(b, k + 1, b.size());
            s.glyphs += run - k;
            k = run;
            continue;
        }
        if (c == '\n' || c == '\r') {
            ++k;
            s.lf += c == '\n';
            s.boundary = k;
            continue;
        }
        if (c != 0x1b) break;
        const std::size_t n = sgr_length(b, k);
        if (n == 0) {
            s.partial = sgr_length(b, k, true) != 0;
            break;
        }
        k += n;
        s.boundary = k;
    }
    s.end = k;
    return s;
}

// Whether simulating the stretch can save any parsing: it must hold a
// screenful of line advances, or go on past what has been seen so far. Any
// other stretch is parsed as it comes, with what surrounds it, in one write.
bool Feeder::worth_running(const Stretch& s, std::size_t size, bool continuing, int rows, int cols) {
    if (continuing || s.end == size || s.partial) return true;
    return s.lf + s.glyphs / static_cast<std::size_t>(cols) + 1 >= static_cast<std::size_t>(rows);
}

void Feeder::feed(Terminal& t, std::string_view in, int rows, int cols) {
    std::string_view b = in;
    if (!m_carry.empty()) {
        m_input.assign(m_carry);
        m_input.append(in);
        m_carry.clear();
        b = m_input;
    }
    // Tiny screens gain nothing, and a row one column wide breaks the rules below.
    const bool usable = rows >= 2 && cols >= 4;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t keep_to = i; // the other stretch below takes at least the bytes up to here
        if (usable && m_mirror.ground()) {
            const Stretch s = measure(b, i);
            const bool held = !m_pending.empty();
            if ((s.end > i || (s.partial && held)) && worth_running(s, b.size(), held, rows, cols)) {
                // libvterm decodes a stretch of text (up to the next control)
                // with the decoder its first byte picks; text that goes on
                // past the ASCII must stay in one piece, so its ASCII start
                // goes with what follows.
                const bool utf8_next = s.end < b.size() && at(s.end) >= 0x80;
                const std::size_t stop = utf8_next ? s.boundary : s.end;
                if (stop > i) run(t, b.substr(i, stop - i), rows, cols);
                i = stop;
                if (!utf8_next) {
                    // An SGR cut off by the end of the piece waits for the
                    // rest, so that what is held back can stay so.
                    if (s.partial && !m_pending.empty()) {
                        m_carry.assign(b.substr(i));
                        return;
                    }
                    continue;
                }
                keep_to = s.end;
            }
        }
        // Everything else goes to the parser as it is, up to the next stretch
        // worth simulating. A stretch of text that begins above 0x7f runs on,
        // ASCII included, up to the next control: it stays in one piece too.
        std::size_t end = i;
        bool utf8_text = false;
        m_measured.clear();
        while (end < b.size()) {
            if (end >= keep_to && !utf8_text && m_mirror.ground() && (plain(at(end)) || at(end) == 0x1b)) {
                const Stretch s = measure(b, end);
                if (s.end > end) {
                    if (usable && end > i && worth_running(s, b.size(), false, rows, cols)) break;
                    m_measured.push_back({end - i, s.end - i, s.glyphs != 0});
                    end = s.end; // plain bytes and whole SGRs leave the parser in ground
                    continue;
                }
            }
            const unsigned char c = at(end++);
            if (m_mirror.ground() && c >= 0x80) utf8_text = true;
            if (c < 0x20 || c == 0x7f) utf8_text = false;
            m_mirror.step(c);
        }
        settle(t);
        t.write(b.substr(i, end - i), m_measured);
        forget(t.full_scrolls());
        i = end;
    }
}

void Feeder::observe(const Terminal& t, unsigned char last, int rows, int cols) {
    Known& k = m_known;
    const Terminal::Cursor now = t.cursor();
    if (t.full_scrolls() != k.scroll_mark && now.row == rows - 1 && t.single_width(rows - 1)) k.at_bottom = true;
    bool col_known = false;
    if (printable(last)) {
        k.text_seen = true;
        // The cursor stands past the glyph, unless the glyph filled the last
        // column: then a pending wrap does not show.
        col_known = now.col < cols - 1;
    } else if (last == '\r') {
        col_known = true;
    } else {
        col_known = k.has_col && k.col == 0 && !k.phantom; // a line feed keeps column 0 in either new-line mode
    }
    k.has_col = col_known && t.single_width(now.row) && (now.col == 0 || printable(last));
    k.col = now.col;
    k.phantom = false;
}

void Feeder::run(Terminal& t, std::string_view piece, int rows, int cols) {
    Known& k = m_known;
    // The text held back from the last piece goes first; the parser stands
    // at its start, the simulation at its end.
    m_work.assign(m_pending);
    m_work.append(piece);
    const std::string_view r = m_work;
    std::size_t fed = 0;
    std::size_t p = m_pending.size();
    m_pending.clear();
    // Parses up to `upto` and learns from the parser; `last` is the last
    // plain byte before it (SGRs may follow that byte).
    auto flush = [&](std::size_t upto, unsigned char last) {
        t.write_measured(r.substr(fed, upto - fed));
        fed = upto;
        m_advances.clear();
        observe(t, last, rows, cols);
    };
    while (p < r.size()) {
        const auto c = static_cast<unsigned char>(r[p]);
        if (c == 0x1b) {
            p += std::max<std::size_t>(1, sgr_length(r, p)); // the pen only: the cursor and the text stay
            continue;
        }
        if (!k.has_col) {
            // cols + 1 bytes of text: pieces of a long line must not all end in one column.
            std::size_t q = p;
            unsigned char last = c;
            for (int n = 0; q < r.size() && n <= cols;) {
                if (r[q] == 0x1b) {
                    q += std::max<std::size_t>(1, sgr_length(r, q));
                    continue;
                }
                last = static_cast<unsigned char>(r[q++]);
                ++n;
            }
            flush(q, last);
        } else if (c == '\r') {
            k.col = 0;
            k.phantom = false;
            ++p;
            continue;
        } else if (c == '\n') {
            // Away from column 0 the outcome depends on the new-line mode.
            if (k.col != 0 || !k.at_bottom) {
                flush(p + 1, c);
            } else {
                m_advances.push_back(p++);
                continue;
            }
        } else if (!k.text_seen || (k.phantom && !k.at_bottom)) {
            flush(p + 1, c);
        } else if (k.phantom) {
            m_advances.push_back(p++); // wraps: a new line, this glyph in column 0
            k.col = 1;
            k.phantom = false;
            continue;
        } else if (k.col < cols - 1) {
            ++k.col;
            ++p;
            continue;
        } else if (k.autowrap >= 0) {
            k.phantom = k.autowrap == 1; // the last column; the cursor stays
            ++p;
            continue;
        } else {
            learn_autowrap(t, r, p, fed, rows, cols);
        }
        p = fed;
    }
    skip_and_hold(t, r, fed, rows, cols);
}

// A glyph goes into the last column and autowrap is not known: parse it and
// the next glyph; the cursor then stands in column 1 if the second wrapped.
void Feeder::learn_autowrap(Terminal& t, std::string_view r, std::size_t p, std::size_t& fed, int rows, int cols) {
    std::size_t q = p + 1;
    while (q < r.size() && r[q] == 0x1b)
        q += std::max<std::size_t>(1, sgr_length(r, q));
    const bool pair = q < r.size() && printable(static_cast<unsigned char>(r[q]));
    const std::size_t upto = pair ? q + 1 : p + 1;
    t.write_measured(r.substr(fed, upto - fed));
    fed = upto;
    m_advances.clear();
    observe(t, static_cast<unsigned char>(r[upto - 1]), rows, cols);
    if (!pair) return;
    const Terminal::Cursor now = t.cursor();
    if (now.col == 1) {
        m_known.autowrap = 1;
    } else if (now.col == cols - 1 && t.single_width(now.row)) {
        m_known.autowrap = 0;
        m_known.has_col = true;
        m_known.col = cols - 1;
        m_known.phantom = false;
    }
}

// The last `rows` line advances of the stretch push everything before them
// off the screen: from the first of them on, the parser gets the text; what
// comes before is replaced by a stand-in that leaves the cursor as the text
// would (on the last row: column 0 before a line feed, or the last column
// with a wrap pending before a glyph). The text from there on is held back
// until something needs the parser (a read, a byte that is not plain text,
// a resize) or it grows past kPendingCap: the next piece may push it off too.
void Feeder::skip_and_hold(Terminal& t, std::string_view r, std::size_t fed, int rows, int cols) {
    const auto need = static_cast<std::size_t>(rows);
    if (m_advances.size() >= need && m_advances[m_advances.size() - need] > fed) {
        const std::size_t cut = m_advances[m_advances.size() - need];
        m_stand_in.assign(1, '\r');
        if (r[cut] != '\n') {
            m_stand_in.append(static_cast<std::size_t>(cols), ' ');
        } else {
            // No glyph may follow: the last one skipped goes on the row that
            // scrolls off, so that a later REP repeats the same glyph.
            const std::size_t last = scan::last_glyph(r, fed, cut);
            if (last != std::string_view::npos) {
                m_stand_in += r[last];
                m_stand_in += '\r';
            }
        }
        t.write_measured(m_stand_in);
        fed = cut;
    }
    if (r.size() - fed <= kPendingCap) {
        m_pending.assign(r.substr(fed));
        std::erase_if(m_advances, [&](std::size_t a) { return a < fed; });
        for (auto& a : m_advances)
            a -= fed;
        return;
    }
    m_advances.clear();
    t.write_measured(r.substr(fed));
    // A disagreement would be a fault here; forgetting keeps it from spreading.
    Known& k = m_known;
    if (k.has_col && t.cursor().col != (k.phantom ? cols - 1 : k.col)) k.has_col = false;
}

void Feeder::settle(Terminal& t) {
    if (!m_pending.empty()) {
        t.write_measured(m_pending);
        m_pending.clear();
        m_advances.clear();
    }
    if (!m_carry.empty()) {
        t.write(m_carry);
        for (char c : m_carry)
            m_mirror.step(static_cast<unsigned char>(c));
        m_carry.clear();
    }
}

} // namespace qarn::ssh::detail
