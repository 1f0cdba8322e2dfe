// The screen model against any output: the same bytes, cut into pieces at
// points taken from the input, go to a model that skips what cannot show
// (Parse::Visible) and to one that parses every byte (Parse::Every), of a
// size taken from the input (one and two columns included), with resizes
// between pieces. Both must read back the same text and cursor whenever they
// are read (at the end, and after up to kReads pieces the input picks:
// reading the screens costs more than feeding them); nothing may crash or
// spin (libFuzzer's -timeout bounds an input).
#include "ssh/screen.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr int kReads = 4;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

void same(const qarn::ssh::Screen& a, const qarn::ssh::Screen& b) {
    const auto x = a.text(), y = b.text();
    if (x.text != y.text || x.cursor_row != y.cursor_row || x.cursor_col != y.cursor_col || x.rows != y.rows ||
        x.cols != y.cols)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Header: rows, columns, then one byte per piece: its length (low 6 bits)
    // and whether to read (bit 6) or resize (bit 7) after it; the output is
    // what follows the header's piece bytes, whose count is the fourth byte.
    if (size < 4) return 0;
    Input in{data, size};
    auto rows = static_cast<std::uint16_t>(1 + in.next() % 40);
    auto cols = static_cast<std::uint16_t>(1 + in.next() % 90);
    const std::size_t pieces = in.next();
    (void)in.next();
    const std::size_t header = std::min(size, in.at + pieces);
    std::size_t out = header;
    qarn::ssh::Screen visible(rows, cols, qarn::ssh::Parse::Visible);
    qarn::ssh::Screen every(rows, cols, qarn::ssh::Parse::Every);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int reads = 0;
    while (out < size) {
        const std::uint8_t p = in.at < header ? in.next() : 0xff & 0x3f;
        // Past the piece bytes, the rest goes in pieces of 63 bytes.
        const std::size_t len = std::min<std::size_t>(size - out, 1 + (p & 0x3f) * (in.at < header ? 1 : 4));
        visible.feed(bytes.substr(out, len));
        every.feed(bytes.substr(out, len));
        out += len;
        if ((p & 0x40) && reads < kReads) {
            ++reads;
            same(visible, every);
        }
        if (p & 0x80) {
            rows = static_cast<std::uint16_t>(1 + (rows * 7 + p) % 40);
            cols = static_cast<std::uint16_t>(1 + (cols * 13 + p) % 90);
            visible.resize(rows, cols);
            every.resize(rows, cols);
        }
    }
    same(visible, every);
    return 0;
}
