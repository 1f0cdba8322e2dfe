#include "ssh/screen.hpp"

#include "ssh/screen_feed.hpp"
#include "ssh/screen_guard.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qarn::ssh {

std::pair<std::uint16_t, std::uint16_t> dims(std::uint32_t rows, std::uint32_t cols) {
    auto clamp = [](std::uint32_t v, std::uint32_t least) {
        return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(v, least, 1000));
    };
    // libvterm 0.1.4 writes a wide glyph's right half through NULL on a
    // screen one column wide: the model has two at least (the terminal
    // itself keeps the size asked for).
    return {clamp(rows, 1), clamp(cols, 2)};
}

// libvterm 0.1.4 forgets whether a row ended by wrapping. We follow the
// glyphs as they are damaged one cell at a time: a glyph that fills the last
// column leaves the cursor pending at the margin, and when the very next
// glyph lands in column 0 of the next row without any cursor movement in
// between, the row above wrapped. Scrolls move the flags with the rows.
struct Screen::Impl final : detail::Terminal, detail::Guard::Sink {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    VTermState* state = nullptr;
    int rows = 0;
    int cols = 0;
    std::vector<std::uint8_t> wrapped[2]; // primary, alternate: 1 for a row that wrapped
    int grid = 0;
    int pending_row = -1; // a glyph filled this row's last column
    bool skip_switch_damage = false;
    std::uint64_t scrolls = 0; // one-line scrolls of the whole screen
    detail::Feeder feeder;
    Parse parse = Parse::Visible;

    detail::Guard guard;

    // Every byte for the parser goes through the guard.
    void write(std::string_view bytes) override { guard.write(bytes, *this); }
    void write(std::string_view bytes, std::span<const detail::Guard::Measured> measured) override {
        guard.write(bytes, measured, *this);
    }
    void write_measured(std::string_view bytes) override { guard.write_measured(bytes, *this); }
    void give(std::string_view bytes) override { vterm_input_write(vt, bytes.data(), bytes.size()); }
    Cursor cursor() const override {
        VTermPos pos;
        vterm_state_get_cursorpos(state, &pos);
        return {pos.row, pos.col};
    }
    bool single_width(int row) const override { return !vterm_state_get_lineinfo(state, row)->doublewidth; }
    std::uint64_t full_scrolls() const override { return scrolls; }

    std::vector<std::uint8_t>& flags() { return wrapped[grid]; }

    void reset_flags() {
        for (auto& f : wrapped)
            f.assign(static_cast<std::size_t>(rows), 0);
        pending_row = -1;
    }

    // The common case, a glyph inside a row, decides nothing about wraps; it
    // comes once a glyph, so the callback below takes it itself.
    bool inside_a_row(VTermRect r) const {
        return r.end_row - r.start_row == 1 && r.end_col - r.start_col <= 2 && r.start_col > 0 && r.end_col < cols;
    }

    // Not inlined: its registers would cost the common case above too.
    [[gnu::noinline]] int on_damage(VTermRect r) {
        const bool narrow = r.end_row - r.start_row == 1 && r.end_col - r.start_col <= 2;
        if (skip_switch_damage && r.start_row == 0 && r.end_row == rows) {
            skip_switch_damage = false;
            return 1;
        }
        // A single-row rectangle at the cursor is a glyph (or a short erase,
        // which no glyph follows without a cursor move).
        VTermPos cursor;
        vterm_state_get_cursorpos(state, &cursor);
        const bool glyph = narrow && cursor.row == r.start_row;
        if (glyph && r.start_col == 0 && pending_row >= 0 && pending_row + 1 == r.start_row && pending_row < rows)
            flags()[static_cast<std::size_t>(pending_row)] = 1;
        if (r.end_col == cols) {
            for (int row = std::max(r.start_row, 0); row < r.end_row && row < rows; ++row) {
                if (!(glyph && row == pending_row + 1 && r.start_col == 0)) flags()[static_cast<std::size_t>(row)] = 0;
            }
        }
        // Erases leave a pending wrap alone (a scroll erases the new bottom row
        // between the glyph at the margin and the one that wraps).
        if (glyph) pending_row = r.end_col == cols ? r.start_row : -1;
        return 1;
    }

    int on_moverect(VTermRect dest, VTermRect src) {
        if (src.start_col != 0 || src.end_col != cols) {
            // A part of rows moved (insert or delete characters): the rows'
            // ends changed, so their wrap flags no longer hold.
            for (int row = dest.start_row; row < dest.end_row && row < rows; ++row)
                if (row >= 0) flags()[static_cast<std::size_t>(row)] = 0;
            return 1;
        }
        if (src.start_row == 1 && src.end_row == rows && dest.start_row == 0) ++scrolls;
        // The flags move with their rows, those of rows on the screen at both
        // ends (this runs once per scrolled line).
        const int first = std::max({0, -src.start_row, -dest.start_row});
        const int last = std::min({src.end_row - src.start_row, rows - src.start_row, rows - dest.start_row});
        if (first < last) {
            std::uint8_t* f = flags().data();
            std::memmove(f + dest.start_row + first, f + src.start_row + first, static_cast<std::size_t>(last - first));
        }
        if (pending_row >= src.start_row && pending_row < src.end_row) pending_row += dest.start_row - src.start_row;
        // Handled: nothing here draws, and the damage libvterm would raise
        // for the moved rows would clear the flags just moved.
        return 1;
    }

    int on_movecursor(VTermPos pos) {
        if (!(pending_row >= 0 && pos.row == pending_row && pos.col == cols - 1)) pending_row = -1;
        return 1;
    }

    int on_prop(VTermProp prop, VTermValue* val) {
        if (prop == VTERM_PROP_ALTSCREEN) {
            int next = val->boolean ? 1 : 0;
            if (next != grid) {
                grid = next;
                if (grid == 1) wrapped[1].assign(static_cast<std::size_t>(rows), 0);
                skip_switch_damage = true;
                pending_row = -1;
            }
        }
        return 1;
    }
};

namespace {

Screen::Impl* self(void* user) { return static_cast<Screen::Impl*>(user); }

const VTermScreenCallbacks kCallbacks = {
    .damage =
        [](VTermRect r, void* u) {
            Screen::Impl& m = *self(u);
            if (!m.inside_a_row(r)) return m.on_damage(r);
            m.pending_row = -1;
            return 1;
        },
    .moverect = [](VTermRect d, VTermRect s, void* u) { return self(u)->on_moverect(d, s); },
    .movecursor = [](VTermPos p, VTermPos, int, void* u) { return self(u)->on_movecursor(p); },
    .settermprop = [](VTermProp p, VTermValue* v, void* u) { return self(u)->on_prop(p, v); },
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        append_utf8(out, 0xFFFD);
    }
}

// A row that wrapped keeps its trailing blanks: they sit between words.
std::string row_text(VTermScreen* screen, int row, int cols, bool keep_blanks) {
    std::string line;
    std::size_t kept = 0; // length without trailing blanks
    for (int col = 0; col < cols; ++col) {
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(screen, VTermPos{row, col}, &cell)) continue;
        if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue; // right half of a wide glyph
        if (cell.chars[0] == 0) {
            line += ' ';
            if (keep_blanks) kept = line.size();
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
            append_utf8(line, cell.chars[i]);
        kept = line.size();
        if (cell.width == 2) ++col;
    }
    line.resize(kept);
    return line;
}

} // namespace

Screen::Screen(std::uint16_t rows_in, std::uint16_t cols_in, Parse parse) : m_impl(std::make_unique<Impl>()) {
    Impl& m = *m_impl;
    const auto [rows, cols] = dims(rows_in, cols_in);
    m.parse = parse;
    m.rows = rows;
    m.cols = cols;
    m.reset_flags();
    m.vt = vterm_new(rows, cols);
    vterm_set_utf8(m.vt, 1);
    vterm_output_set_callback(
        m.vt, [](const char*, size_t, void*) {}, nullptr);
    m.screen = vterm_obtain_screen(m.vt);
    m.state = vterm_obtain_state(m.vt);
    vterm_screen_set_damage_merge(m.screen, VTERM_DAMAGE_CELL);
    vterm_screen_enable_altscreen(m.screen, 1);
    vterm_screen_set_callbacks(m.screen, &kCallbacks, &m);
    vterm_screen_reset(m.screen, 1);
}

Screen::~Screen() { vterm_free(m_impl->vt); }

void Screen::feed(std::string_view bytes) {
    Impl& m = *m_impl;
    if (m.parse == Parse::Every)
        m.write(bytes);
    else
        m.feeder.feed(m, bytes, m.rows, m.cols);
}

void Screen::resize(std::uint16_t rows_in, std::uint16_t cols_in) {
    Impl& m = *m_impl;
    const auto [rows, cols] = dims(rows_in, cols_in);
    m.feeder.settle(m);
    m.rows = rows;
    m.cols = cols;
    // The flags take the new size first: libvterm reports damage in it
    // while it resizes.
    m.reset_flags();
    vterm_set_size(m.vt, rows, cols);
    // libvterm 0.1.4 keeps the rows below the cursor when the screen loses
    // rows, scrolling them up, and moves the cursor up as far, past row 0
    // when the cursor stood higher: the next byte would then index its line
    // table below the start. It also bounds only the bottom and right
    // margins by the new size, so a top margin may stand below the bottom
    // one (or the left right of the right one), and the next scroll moves a
    // negative number of rows. The margins go back to the whole screen, as
    // xterm's do on a resize, and the cursor back where it stood, in the
    // screen. A sequence left open across the resize is cancelled first, so
    // that these bytes reach the parser in ground.
    if (!m.guard.ground()) {
        feed(std::string_view("\x18", 1));
        m.feeder.settle(m);
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(m.state, &cursor);
    const std::string reset = "\x1b[r\x1b[s\x1b[" + std::to_string(std::clamp(cursor.row, 0, rows - 1) + 1) + ";" +
                              std::to_string(std::clamp(cursor.col, 0, cols - 1) + 1) + "H";
    vterm_input_write(m.vt, reset.data(), reset.size());
    m.reset_flags();
    m.feeder.forget(m.scrolls);
}

ScreenText Screen::text() const {
    m_impl->feeder.settle(*m_impl);
    const Impl& m = *m_impl;
    ScreenText out;
    out.rows = static_cast<std::uint16_t>(m.rows);
    out.cols = static_cast<std::uint16_t>(m.cols);
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m.vt), &cursor);
    out.cursor_row = static_cast<std::uint16_t>(std::clamp(cursor.row, 0, m.rows - 1));
    out.cursor_col = static_cast<std::uint16_t>(std::clamp(cursor.col, 0, m.cols - 1));
    const auto& flags = m.wrapped[m.grid];
    for (int row = 0; row < m.rows; ++row) {
        const bool joined = static_cast<std::size_t>(row) < flags.size() && flags[static_cast<std::size_t>(row)];
        out.text += row_text(m.screen, row, m.cols, joined);
        if (!joined && row + 1 < m.rows) out.text += '\n';
    }
    while (!out.text.empty() && out.text.back() == '\n')
        out.text.pop_back();
    return out;
}

} // namespace qarn::ssh
