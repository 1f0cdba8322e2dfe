// Feeding the screen model without the work that can never show.
//
// The model keeps no scrollback, so in a long stretch of plain text
// (printable ASCII, CR and LF, and SGR sequences, which change the pen but
// neither the cursor nor the text) everything but the last screenful scrolls
// off and is lost. Parsing it anyway costs a whole-grid move per line (libvterm's
// screen layer moves its cells itself on every scroll, whatever its callbacks
// say), which is what bounds the terminal's output rate. The feeder parses
// such a stretch only from the point after which `rows` lines still advance:
// up to there it hands the parser a few bytes that leave the cursor exactly
// where the skipped text would have left it (last row, same column, same
// pending wrap). Every line on screen afterwards was written after that
// point, so the screen, the cursor and the wrap flags come out as if every
// byte had been parsed (the pen may differ; nothing reads it). The last
// screenful of such a stretch is held back (bounded) until something reads
// the screen, so that the next piece can push it off in turn: settle() hands
// it over.
//
// A stretch too short to push a screenful off (a cell of a full-screen
// redraw, a word between cursor moves) is not simulated: it goes to the
// parser with what surrounds it in one write, so dense escape codes cost
// little more than parsing them.
//
// Nothing is assumed about the parser: the feeder mirrors its escape-state
// machine to know when bytes are text, and learns the rest by looking after
// real feeds: a one-line scroll of the whole screen (full scroll region, the
// cursor on the last row), the cursor column after a printable byte, and
// whether a glyph in the last column wraps. Any byte that is not plain text
// forgets all of it.
//
// What the feeder measured as plain text (screen_scan.hpp) goes to the parser
// marked so, and the guard in front of it does not read it again. Not
// thread-safe; the screen's lock covers it.
#pragma once

#include "ssh/screen_guard.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::ssh::detail {

// What the feeder needs of the parser it feeds.
class Terminal {
  public:
    struct Cursor {
        int row = 0, col = 0;
    };
    virtual ~Terminal() = default;
    virtual void write(std::string_view bytes) = 0;
    // The same, where the spans (in order, apart) were measured.
    virtual void write(std::string_view bytes, std::span<const Guard::Measured> measured) = 0;
    // The same, for bytes that are one measured stretch as a whole.
    virtual void write_measured(std::string_view bytes) = 0;
    virtual Cursor cursor() const = 0;
    // The row is not a double-width line.
    virtual bool single_width(int row) const = 0;
    // One-line upward scrolls of the whole screen so far.
    virtual std::uint64_t full_scrolls() const = 0;
};

// libvterm 0.1.4's byte-level parser states, followed byte by byte: text is
// only text to the parser in its ground state.
class ParserMirror {
  public:
    bool ground() const { return m_state == State::Ground; }
    void step(unsigned char c);

  private:
    enum class State { Ground, Esc, CsiLeader, CsiArgs, CsiIntermed, String, EscInString };
    State m_state = State::Ground;
};

class Feeder {
  public:
    // Feeds the bytes to `t`, a screen of rows x cols (UTF-8 mode).
    void feed(Terminal& t, std::string_view bytes, int rows, int cols);
    // Hands the parser the text held back (see skip_and_hold) and the start of
    // an SGR kept from the last piece; call before
    // anything reads or changes the terminal but feed().
    void settle(Terminal& t);
    // What was learnt no longer holds (the screen changed size, say); call
    // after settle(). `scrolls` is the terminal's full_scrolls() now.
    void forget(std::uint64_t scrolls) {
        m_known = Known{};
        m_known.scroll_mark = scrolls;
    }

    // Plain text held back at most, in bytes.
    static constexpr std::size_t kPendingCap = 256 * 1024;

  private:
    // A run of plain bytes and complete SGR sequences.
    struct Stretch {
        std::size_t end = 0;      // where it stops
        std::size_t boundary = 0; // after its last CR, LF or SGR (its start when none)
        std::size_t lf = 0;       // line feeds in it
        std::size_t glyphs = 0;   // printable bytes in it
        bool partial = false;     // an SGR cut off by the end of the input follows
    };
    static Stretch measure(std::string_view b, std::size_t k);
    static bool worth_running(const Stretch& s, std::size_t size, bool continuing, int rows, int cols);

    // What holds of the parser since the last byte that was not plain text.
    struct Known {
        bool at_bottom = false; // full-screen scroll seen: full region, cursor on the (single-width) last row
        bool text_seen = false; // a printable byte went through: no partial UTF-8 sequence pending
        bool has_col = false;   // col and phantom below are the parser's
        int col = 0;
        bool phantom = false; // a glyph sits in the last column, the next one wraps
        int autowrap = -1;    // -1 not known yet, else 0 / 1
        std::uint64_t scroll_mark = 0;
    };
    void run(Terminal& t, std::string_view r, int rows, int cols);
    void observe(const Terminal& t, unsigned char last, int rows, int cols);
    void learn_autowrap(Terminal& t, std::string_view r, std::size_t p, std::size_t& fed, int rows, int cols);
    void skip_and_hold(Terminal& t, std::string_view r, std::size_t fed, int rows, int cols);

    ParserMirror m_mirror;
    Known m_known;
    std::string m_pending;                   // plain text not given to the parser yet
    std::vector<std::size_t> m_advances;     // line advances in it (and in the stretch being fed)
    std::vector<Guard::Measured> m_measured; // the stretches of a write that is not all plain
    std::string m_work;
    std::string m_stand_in;
    std::string m_carry; // the start of an SGR at the end of the last piece, not given to the parser yet
    std::string m_input;
};

} // namespace qarn::ssh::detail
