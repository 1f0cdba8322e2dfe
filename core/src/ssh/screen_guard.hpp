// What the screen model's parser (libvterm 0.1.4) is given, bounded so that
// no byte sequence reaches one of its faults. Every byte on its way to the
// parser passes here, whichever way the screen parses (see screen_feed.hpp).
//
// The guard follows the parser's escape states byte by byte and changes only
// what the parser cannot take:
// - CSI parameters: the parser keeps 16 and writes past them; from the 16th
//   separator on, separators and digits are left out (the sequence still
//   runs, with its first 16 parameters, as xterm.js cuts them). A parameter
//   stops growing at 99999, so no count overflows the parser's arithmetic.
// - REP (CSI Ps b) repeats the parser's last glyph and loops for ever when it
//   has none or a zero-width one, and writes past the row with a wide one: it
//   runs only when the last text byte the parser got was printable ASCII (a
//   glyph one column wide); otherwise it is cancelled (CAN).
// - Text reaches the parser as whole, well-formed UTF-8 sequences only (its
//   decoder keeps an unfinished one across controls and writes and finishes
//   it with any later byte); anything else becomes U+FFFD.
// - C1 controls sent as UTF-8 (U+0080..U+009F) reach the parser as glyphs of
//   width -1 and break its row shifts; they become the 7-bit escape that
//   means the same (NEL is ESC E), as the front end's terminal reads them,
//   except the three that open a string or a CSI (DCS, CSI, OSC), which are
//   left out.
// - Marks (combining characters) join the glyph before them; the parser
//   keeps every one of them across writes, so past kMarks in a row they are
//   left out.
// - A device control string's text is left out. The parser's only use of
//   one is a status request (DCS $ q Pt ST), answered to the server (and
//   the model drops answers); for one it does not know it formats its
//   answer with a string argument it never passes (vsnprintf reads a pointer
//   from an int), and the text it sees depends on where writes end (it
//   drops the part of a string after its last control at the end of a
//   write), so no check before it could tell which request it will see.
// - The parser measures a string's closing fragment (ESC \\) from one byte
//   before the "\\", and reads past the write when a control or the end of
//   a write comes between ESC and "\\": such an ESC is held back and given
//   with the byte after it in one write (controls but the bell run before it).
// - A write is cut into pieces of at most kPiece bytes (the parser decodes a
//   write's text into a stack buffer of its length), at a point between two
//   ASCII bytes where there is one, so that decoding is unchanged.
// The parser state seen from outside (ground or not) is the same as for the
// bytes given, so the feeder's own mirror of it stays right.
// Bytes the feeder has measured (screen_scan.hpp) need no second reading:
// when the parser stands in ground at their start, they go through as they
// are and only the guard's own state follows them.
// Not thread-safe; the screen's lock covers it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qarn::ssh::detail {

class Guard {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void give(std::string_view bytes) = 0;
    };
    // A span of a write made of what screen_scan.hpp's plain() and
    // sgr_length() accept; `glyph` when it holds a printable byte outside
    // its SGRs.
    struct Measured {
        std::size_t start = 0, end = 0;
        bool glyph = false;
    };
    // Hands `bytes` to the sink, changed as above. A UTF-8 sequence cut off
    // by the end is kept until the next write (it may be a C1 control or a
    // mark); the parser shows nothing of it before its end either.
    void write(std::string_view bytes, Sink& sink) { write(bytes, {}, sink); }
    // The same, where the spans (in order, apart) were measured.
    void write(std::string_view bytes, std::span<const Measured> measured, Sink& sink);
    // The same, for bytes that are one measured span as a whole.
    void write_measured(std::string_view bytes, Sink& sink);
    // Whether the parser is in ground after what was given (no escape,
    // control sequence or string open).
    bool ground() const { return m_state == State::Ground; }

    static constexpr std::size_t kPiece = 64 * 1024;
    static constexpr int kMarks = 16;

  private:
    enum class State { Ground, Esc, CsiLeader, CsiArgs, CsiIntermed, String, EscInString };
    // Spans of the caller's write; `origin` is where the piece being passed
    // starts in it (before 0 when held bytes go first).
    struct Spans {
        std::span<const Measured> list;
        std::ptrdiff_t origin = 0;
    };
    void pass(std::string_view bytes, Spans spans, Sink& sink);
    void skip(const Measured& m);
    std::size_t ground(std::string_view b, std::size_t i, std::size_t stop, std::size_t& from, Sink& sink);
    std::size_t utf8(std::string_view b, std::size_t i, std::size_t& from, Sink& sink);
    static void c1(unsigned char second, Sink& sink);
    [[gnu::always_inline]] inline std::size_t plain_csi(std::string_view b, std::size_t at, std::size_t stop) const;
    std::size_t csi_args(std::string_view b, std::size_t i);
    void step(std::string_view b, std::size_t i, std::size_t& from, Sink& sink);
    bool control(unsigned char c, std::string_view b, std::size_t i, std::size_t& from, Sink& sink);
    void sequence(unsigned char c, std::string_view b, std::size_t i, std::size_t& from, Sink& sink);
    static void drop(std::string_view b, std::size_t at, std::size_t& from, Sink& sink);
    static void held_esc(std::string_view b, std::size_t at, std::size_t& from, Sink& sink);

    State m_state = State::Ground;
    bool m_rep_ok = false;   // the last text byte was printable ASCII
    int m_marks = 0;         // marks in a row in the text
    bool m_leader = false;   // the CSI has a leader byte
    bool m_intermed = false; // the CSI has an intermediate byte
    int m_separators = 0;    // in the CSI so far
    long m_value = 0;        // of the CSI parameter being read
    bool m_cut = false;      // the CSI's parameters past the 16th are left out
    bool m_esc_held = false; // the string's ESC is not given yet
    bool m_dcs = false;      // the string is a device control string
    std::string m_held;      // the start of a UTF-8 sequence, not given yet
    std::string m_join, m_rest;
};

} // namespace qarn::ssh::detail
