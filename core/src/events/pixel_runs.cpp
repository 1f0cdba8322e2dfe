#include "events/pixel_runs.hpp"

#include <algorithm>
#include <cstring>

namespace qarn::events {
namespace {

constexpr std::uint32_t kRunBit = 0x80000000u;
constexpr std::size_t kMostCount = 0x7FFFFFFF;

std::uint32_t pixel(const std::uint8_t* rgba, std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, rgba + i * 4, 4);
    return v;
}

struct Writer {
    std::uint8_t* out;
    std::size_t at = 0;
    void word(std::uint32_t v) {
        std::memcpy(out + at, &v, 4);
        at += 4;
    }
    void literal(const std::uint8_t* rgba, std::size_t from, std::size_t to) {
        while (from < to) {
            std::size_t n = std::min(to - from, kMostCount);
            word(static_cast<std::uint32_t>(n));
            std::memcpy(out + at, rgba + from * 4, n * 4);
            at += n * 4;
            from += n;
        }
    }
    void run(std::uint32_t value, std::size_t n) {
        while (n > 0) {
            std::size_t k = std::min(n, kMostCount);
            word(kRunBit | static_cast<std::uint32_t>(k));
            word(value);
            n -= k;
        }
    }
};

} // namespace

// Each run of kShortestRun or more pixels (at least 32 bytes) becomes 8
// bytes and may split a literal (4 bytes more), so the runs never take more
// than the pixels themselves plus one literal's head.
std::size_t put_runs(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* out) {
    Writer w{out};
    std::size_t literal_from = 0;
    for (std::size_t i = 0; i < pixels;) {
        const std::uint32_t v = pixel(rgba, i);
        std::size_t j = i + 1;
        while (j < pixels && pixel(rgba, j) == v) ++j;
        if (j - i >= kShortestRun) {
            w.literal(rgba, literal_from, i);
            w.run(v, j - i);
            literal_from = j;
        }
        i = j;
    }
    w.literal(rgba, literal_from, pixels);
    return w.at;
}

} // namespace qarn::events
