// Runs of equal pixels: how a rectangle of the remote desktop travels to the
// page. A desktop is mostly flat areas (backgrounds, windows, the space
// around text), and every byte of a frame is copied several times on its way
// to the canvas, so equal neighbours (row after row, within the rectangle)
// go as one run.
//
// The runs are 32-bit words in the host's byte order (the page runs on the
// same machine and reads them as a Uint32Array): a head word, then for a
// run (head bit 31 set) the one pixel repeated `head & 0x7FFFFFFF` times,
// for a literal (bit 31 clear) that many pixels as they are. Pixels are the
// frame's RGBA bytes, four to a word. No count is zero; the counts add up to
// the rectangle's pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qarn::events {

// Equal pixels fewer than this go within a literal.
inline constexpr std::size_t kShortestRun = 8;

// The most bytes put_runs writes for `pixels` pixels.
constexpr std::size_t runs_bound(std::size_t pixels) { return pixels * 4 + 4 * (pixels / 0x7FFFFFFF + 2); }

// Writes the runs of `pixels` RGBA pixels (contiguous) to `out`, which has
// room for runs_bound(pixels) bytes; returns the bytes written.
std::size_t put_runs(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* out);

} // namespace qarn::events
