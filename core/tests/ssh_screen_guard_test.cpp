// Output that libvterm 0.1.4 alone cannot take (it crashes, spins for ever or
// writes past its buffers) through the screen model, which must survive it
// in both parse modes, whole and a byte at a time, and read back what
// follows. Each row runs in a child process with a time limit, so that a
// fault fails its row instead of the suite; rows marked as faults also show
// that libvterm alone does not survive them.
#include "ssh/screen.hpp"
#include "ssh/screen_guard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

enum class Outcome { Survived, Failed, Died };

std::ostream& operator<<(std::ostream& out, Outcome o) {
    return out << (o == Outcome::Survived ? "survived" : o == Outcome::Failed ? "failed" : "died");
}

// Runs `body` in a child; it must return true and end within `seconds`.
Outcome in_child(const std::function<bool()>& body, unsigned seconds = 10) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? Outcome::Survived : Outcome::Failed;
    return Outcome::Died;
}

// libvterm alone (tests/tools/libvterm_alone.c) on the bytes, resized to
// then_rows x then_cols before `then`, when set. Called in the child: the
// tool replaces it, so that whether a heap fault shows depends on the
// tool's own heap, not on what this binary's code left on its.
bool libvterm_alone(int rows, int cols, const std::string& bytes, int then_rows = 0, int then_cols = 0,
                    const std::string& then = {}) {
    const auto hex = [](const std::string& b) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : b) {
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
        return out;
    };
    std::vector<std::string> args = {QARN_LIBVTERM_ALONE, std::to_string(rows), std::to_string(cols), hex(bytes)};
    if (then_rows != 0) {
        args.push_back(std::to_string(then_rows));
        args.push_back(std::to_string(then_cols));
        args.push_back(hex(then));
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return false;
}

struct Row {
    const char* name;
    std::string bytes;
    bool libvterm_fault = false; // libvterm alone crashes or hangs on it
    std::uint16_t rows = 24, cols = 80;
    std::string shows = {}; // the screen's text holds this after the bytes, when set
    int cursor_row = -1;    // and the cursor stands here, when set
    int cursor_col = -1;
    std::uint16_t then_rows = 0, then_cols = 0; // a resize after the bytes, when set
    std::string then = {};                      // and the bytes after it
};

const Row kRows[] = {
    {"17 parameters, the last a number", "\x1b[;;;;;;;;;;;;;;;;1094795585mX\n", true},
    {"17 numbered parameters", "\x1b[" + repeat("1;", 16) + "1mX", true},
    {"40 empty parameters", "\x1b[" + repeat(";", 40) + "mX", true},
    {"40 ones for a cursor move", "\x1b[" + repeat("1;", 39) + "1H", true},
    {"16 parameters are kept", "\x1b[3;5" + repeat(";1", 14) + "H", false, 24, 80, "", 2, 4},
    {"past 16 the first 16 count", "\x1b[3;5" + repeat(";1", 38) + "H", false, 24, 80, "", 2, 4},
    {"a parameter past any count", "\x1b[99999999999999999999999Cx", false, 24, 80, "", 0, 79},
    {"REP first", "\x1b[3b", true},
    {"REP after erasing", "\x1b[2J\x1b[H\x1b[b", true},
    {"REP after a wide glyph at the margin", "\xe4\xb8\xad\x1b[1;80H\x1b[b", true},
    {"REP after a lone mark", "\x1b[2C\xcc\x81\x1b[5b", true},
    {"REP repeats a letter", "x\x1b[3b", false, 24, 80, "xxxx"},
    {"insert mode and NEL in UTF-8",
     "\x1b[4h\xc2\x85"
     "A",
     true, 24, 80, "", 1, 1},
    {"insert mode and U+009E",
     "\x1b[4h\xc2\x9e"
     "A",
     true},
    {"insert mode and a C1 CSI finished after NUL",
     "\x1b[4h\xc2\x00\x9b"
     "1",
     false, 27, 2},
    {"insert mode and NEL finished after a line feed",
     "\x1b[4h\xc2\n\x85"
     "A",
     true},
    {"CSI in UTF-8 is left out",
     "\xc2\x9b"
     "31mX",
     false, 24, 80, "31mX"},
    {"a wide glyph on one column", "\xe4\xb8\xad", true, 24, 1},
    {"an emoji on one column", "a\xf0\x9f\x98\x80", true, 5, 1},
    {"wide glyphs on a double-width line of two columns", "\x1b#6\xe4\xb8\xad\xe4\xb8\xad", false, 3, 2},
    {"a long title", "\x1b]0;" + std::string(100000, 'a') + "\x07", false},
    {"an unterminated string", "\x1bP" + std::string(70000, 'b'), false},
    {"status queries", "\x1bP$qm\x1b\\\x1bP$qr\x1b\\\x1bP$qs\x1b\\\x1bP$q\"q\x1b\\\x1bP$q\x1b\\", false},
    // libvterm formats its answer to these with a pointer it never passes;
    // glibc happens not to read it, a sanitizer's printf does.
    {"status requests the parser does not answer",
     "\x1bP$q1\x07\x1bP$q\x07\x1bP$qmm\x1b\\\x1bP$q\xe4\xb8\xad\x1b\\\x1bP$q" + std::string(100, 'm') + "\x07x", false,
     24, 80, "x", 0, 1},
    {"a status request cut by an escape", "\x1bP$q1\x1b[5Cx", false, 24, 80, "", 0, 6},
    {"ten thousand marks on one letter", "e" + repeat("\xcc\x81", 10000), false},
    {"switching screens", "main\x1b[?1049h\x1b[?47halt\x1b[?1047h\x1b[?1049l\x1b[?1049h\x1b[?1049l", false},
    {"huge counts in a scroll region",
     "\x1b[2;3r\x1b[99999L\x1b[99999M\x1b[99999@\x1b[99999P\x1b[99999X\x1b[99999S\x1b[99999T\x1b[99999I\x1b[99999Z",
     false},
    // The margins libvterm keeps past a resize: the top one below the
    // bottom one, or the left one right of the right one.
    {"a scroll region below a smaller screen", "\x1b[4;6r", true, 12, 20, "", -1, -1, 2, 20, "\n\n\nx"},
    // (libvterm alone moves -16 bytes on the first scroll here, which does
    // not always fault without a sanitizer.)
    {"a scroll region below a smaller screen, scrolled", "\x1b[6;12r\x1b[5;1H", false, 12, 20, "", -1, -1, 3, 20,
     "\x1b[S\x1b[T\x1b[L\x1b[M\n\n\nx"},
    {"side margins right of a narrower screen", "\x1b[?69h\x1b[12;16s\x1b[1;13H", false, 4, 20, "", -1, -1, 4, 6,
     "\x1b[@\x1b[P\x1b[S\x1b[T\x1b[L\x1b[Mabcdefgh\n"},
    {"a resize inside a scroll region's sequence", "\x1b[4;6r\x1b[1", true, 12, 20, "", -1, -1, 2, 20, "m\n\n\nx"},
};

bool screen_survives(const Row& row, ssh::Parse parse, bool bytewise) {
    ssh::Screen screen(row.rows, row.cols, parse);
    if (bytewise) {
        for (char c : row.bytes)
            screen.feed(std::string_view(&c, 1));
    } else {
        screen.feed(row.bytes);
    }
    if (row.then_rows != 0) {
        screen.resize(row.then_rows, row.then_cols);
        screen.feed(row.then);
    }
    const auto after = screen.text();
    bool ok = true;
    if (!row.shows.empty() && after.text.find(row.shows) == std::string::npos) ok = false;
    if (row.cursor_row >= 0 && (after.cursor_row != row.cursor_row || after.cursor_col != row.cursor_col)) ok = false;
    // What follows reads back: the next output of the shell.
    screen.feed("\x18\x1b[4l\x1b[r\x1b[H\x1b[2Jok");
    const auto next = screen.text();
    if (next.text.find("ok") == std::string::npos) ok = false;
    if (!ok)
        std::fprintf(stderr, "read back %s (cursor %d,%d), then %s\n", after.text.substr(0, 200).c_str(),
                     after.cursor_row, after.cursor_col, next.text.substr(0, 200).c_str());
    return ok;
}

TEST(SshScreenGuard, HostileOutputLeavesTheScreenWorking) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        for (const auto parse : {ssh::Parse::Visible, ssh::Parse::Every}) {
            for (const bool bytewise : {false, true}) {
                SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
                EXPECT_EQ(in_child([&] { return screen_survives(row, parse, bytewise); }), Outcome::Survived)
                    << (parse == ssh::Parse::Every ? "every byte" : "visible");
            }
        }
        if (row.libvterm_fault) {
            // A crash, glibc's abort on a damaged heap, or a spin cut by the time limit.
            EXPECT_EQ(in_child(
                          [&] {
                              return libvterm_alone(row.rows, row.cols, row.bytes, row.then_rows, row.then_cols,
                                                    row.then);
                          },
                          3),
                      Outcome::Died)
                << "libvterm alone survives it";
        }
    }
}

// Sizes at both ends, with output between, in both parse modes.
TEST(SshScreenGuard, ResizesToTheSmallestAndLargestScreens) {
    for (const auto parse : {ssh::Parse::Visible, ssh::Parse::Every}) {
        EXPECT_EQ(in_child([&] {
                      ssh::Screen screen(1, 1, parse);
                      const std::string wide = "\xe4\xb8\xad\xf0\x9f\x98\x80 x\r\n";
                      screen.feed(wide);
                      screen.resize(1000, 1000);
                      screen.feed(repeat(wide, 30) + "\x1b[999;999H\x1b[4h" + wide);
                      screen.resize(1, 1);
                      screen.feed(wide + "\x1b[?1049h" + wide);
                      screen.resize(1000, 1);
                      screen.feed(repeat(wide, 20) + "\x1b[?1049l");
                      screen.resize(1, 1000);
                      screen.feed("end");
                      const auto t = screen.text();
                      return t.rows == 1 && t.cols == 1000 && t.text.find("end") != std::string::npos;
                  }),
                  Outcome::Survived);
    }
}

// A title set in pieces, straight into libvterm or through the guard. Each
// piece is handed over as a view into a longer buffer, as the channel's
// buffer is: what follows the piece must not reach the title.
std::string title_after(const std::vector<std::string>& pieces, bool guarded) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    std::string title;
    VTermStateCallbacks callbacks{};
    callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
        if (prop == VTERM_PROP_TITLE) *static_cast<std::string*>(user) = val->string;
        return 1;
    };
    VTermState* state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &callbacks, &title);
    vterm_state_reset(state, 1);
    struct Into : ssh::detail::Guard::Sink {
        VTerm* vt;
        void give(std::string_view b) override { vterm_input_write(vt, b.data(), b.size()); }
    } into;
    into.vt = vt;
    ssh::detail::Guard guard;
    for (const std::string& piece : pieces) {
        const std::string buffer = piece + "NOT-SENT";
        const std::string_view view(buffer.data(), piece.size());
        if (guarded)
            guard.write(view, into);
        else
            into.give(view);
    }
    vterm_free(vt);
    return title;
}

// libvterm keeps a string's text across writes only up to its last control
// (SOH here); when the string's closing "\\" starts a write or follows a
// control after the ESC, it copies up to its buffer's size from past the end
// of that write.
TEST(SshScreenGuard, AStringClosedInTheNextWriteHoldsOnlyItsBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* title;
    };
    const Case cases[] = {
        {"ESC ends the first write", {"\x1b]2;ab\x01\x1b", "\\"}, "ab"},
        {"an empty title", {"\x1b]2;\x01\x1b", "\\"}, ""},
        {"ESC alone", {"\x1b]2;abc\x01", "\x1b", "\\x"}, "abc"},
        {"a byte at a time", {"\x1b", "]", "2", ";", "\x01", "\x1b", "\\"}, ""},
        {"one write", {"\x1b]2;abc\x1b\\"}, "abc"},
        {"a control between ESC and \\", {"\x1b]2;ab\x01\x1b\x01\\"}, "ab"},
        {"a bell between ESC and \\", {"\x1b]2;ab\x01\x1b\x07\\"}, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(title_after(c.pieces, true), c.title);
    }
    EXPECT_EQ(title_after(cases[0].pieces, false), "ab\\NOT-SENT") << "libvterm alone keeps to the write";
    EXPECT_EQ(title_after(cases[5].pieces, false), "ab\x1b\\NOT-SENT") << "libvterm alone keeps to the write";
}

} // namespace
} // namespace qarn::test
