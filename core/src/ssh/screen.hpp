// The terminal screen model of an SSH session: an xterm-compatible parser
// (libvterm) with a primary and an alternate grid and no scrollback, plus
// the wrap flags libvterm 0.1.4 does not keep, so that a row that wrapped
// reads as one line. Not thread-safe: the session holds it behind a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qarn::ssh {

// The screen model's size for a requested (rows, cols), each value on its
// own: at most 1000, at least 1 row and 2 columns.
std::pair<std::uint16_t, std::uint16_t> dims(std::uint32_t rows, std::uint32_t cols);

struct ScreenText {
    std::string text;             // one line per row, wrapped rows joined, no trailing blanks
    std::uint16_t cursor_row = 0; // from 0
    std::uint16_t cursor_col = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};

// How feed() parses: Visible skips text that scrolls off before it could
// be seen (the result is the same, see screen_feed.hpp); Every parses every
// byte, the reference that tests and benchmarks compare against.
enum class Parse { Visible, Every };

class Screen {
  public:
    // Sizes are taken through dims().
    Screen(std::uint16_t rows, std::uint16_t cols, Parse parse = Parse::Visible);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Parses terminal output; answers the terminal would send are dropped
    // (the front end's terminal answers them).
    void feed(std::string_view bytes);
    // Sets both grids to the size.
    void resize(std::uint16_t rows, std::uint16_t cols);
    // The grid in use (the alternate one while an application has switched to it).
    ScreenText text() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace qarn::ssh
