// Scans shared by the screen's feeder and its guard (screen_feed.hpp,
// screen_guard.hpp), so that bytes the feeder has measured need not be read
// a second time: a stretch made only of what plain() and sgr_length()
// accept passes the guard unchanged from the parser's ground state, and the
// feeder hands such stretches over as measured.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qarn::ssh::detail::scan {

// The guard's bounds on a control sequence's parameters: at most 16 reach
// the parser, each at most kLargestParameter.
inline constexpr int kParameters = 16;
inline constexpr long kLargestParameter = 99999;
inline constexpr std::size_t kDigits = 5; // digits of kLargestParameter

inline bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }
inline bool plain(unsigned char c) { return printable(c) || c == '\r' || c == '\n'; }

#if defined(__SSE2__)
// Of the sixteen bytes at p, less `base`: a bit for each one at most `top`.
inline unsigned at_most(const char* p, char base, char top) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(base));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(top)), v)));
}
#endif

// The first byte of b[i, stop) that is not printable ASCII; stop when there
// is none.
inline std::size_t printable_end(std::string_view b, std::size_t i, std::size_t stop) {
#if defined(__SSE2__)
    while (i + 16 <= b.size()) {
        const unsigned ok = at_most(b.data() + i, 0x20, 0x7e - 0x20);
        const std::size_t end = i + static_cast<std::size_t>(std::countr_one(ok));
        if (ok != 0xffff || end >= stop) return std::min(end, stop);
        i = end;
    }
#endif
    while (i < stop && printable(static_cast<unsigned char>(b[i])))
        ++i;
    return i;
}

// Of a run of digits and separators, marked by a bit for each digit: whether
// a number has more than kDigits digits.
inline bool long_number(std::uint32_t digits) {
    std::uint32_t run = digits & digits >> 1; // digits i, i + 1
    run &= run >> 2;                          // i to i + 3
    run &= run >> 2;                          // i to i + 5
    return run != 0;
}

// Where the parameters (digits, ':' and ';') from b[k] end, before stop;
// npos when they may pass the guard's bounds (kParameters of them, or one of
// more than kDigits digits, leading zeros included). The long ones, apart.
[[gnu::noinline]] inline std::size_t long_params_end(std::string_view b, std::size_t k, std::size_t stop) {
#if defined(__SSE2__)
    if (k + 32 <= b.size()) {
        const char* p = b.data() + k;
        const std::uint32_t params = at_most(p, '0', ';' - '0') | at_most(p + 16, '0', ';' - '0') << 16;
        const auto len = static_cast<std::size_t>(std::countr_one(params));
        if (len < 32 && k + len < stop) {
            const std::uint32_t lanes = (1u << len) - 1;
            const std::uint32_t digits = (at_most(p, '0', 9) | at_most(p + 16, '0', 9) << 16) & lanes;
            const bool within = std::popcount(lanes & ~digits) < kParameters && !long_number(digits);
            return within ? k + len : std::string_view::npos;
        }
    }
#endif
    std::size_t start = k; // of the parameter being read
    int separators = 0;
    for (; k < stop; ++k) {
        const unsigned d = static_cast<unsigned char>(b[k]) - '0';
        if (d < 10) continue;
        if (d > 11) break;
        if (k - start > kDigits || ++separators == kParameters) return std::string_view::npos;
        start = k + 1;
    }
    return k - start > kDigits ? std::string_view::npos : k;
}

// The same; parameters that end within sixteen bytes (fewer than
// kParameters) in one step: a bit for each parameter byte finds the end, one
// for each digit the longest number.
inline std::size_t params_end(std::string_view b, std::size_t k, std::size_t stop) {
#if defined(__SSE2__)
    if (k + 16 <= b.size()) {
        const char* p = b.data() + k;
        const auto len = static_cast<std::size_t>(std::countr_one(at_most(p, '0', ';' - '0')));
        if (len < 16 && k + len < stop) {
            if (len <= kDigits) return k + len;
            return long_number(at_most(p, '0', 9) & ((1u << len) - 1)) ? std::string_view::npos : k + len;
        }
    }
#endif
    return long_params_end(b, k, stop);
}

// ESC [ parameters m at b[k], complete within b (or, with `open`, cut off by
// the end of b) and within the guard's bounds; its length, else 0. Longer
// ones are left to the parser.
inline std::size_t sgr_length(std::string_view b, std::size_t k, bool open = false) {
    constexpr std::size_t kLongest = 64;
    if (k + 1 >= b.size()) return open && k + 1 == b.size() && b[k] == 0x1b ? 1 : 0;
    if (b[k] != 0x1b || b[k + 1] != '[') return 0;
    const std::size_t stop = std::min(b.size(), k + kLongest);
    const std::size_t j = params_end(b, k + 2, stop);
    if (j == std::string_view::npos) return 0;
    if (j == b.size()) return open && j - k < kLongest ? j - k : 0;
    return !open && j < stop && b[j] == 'm' ? j + 1 - k : 0;
}

// Whether plain bytes and whole SGRs end outside an escape: a stretch cut
// inside an SGR (ESC, ESC [ or ESC [ parameters at its end) leaves the
// parser in one, and is read as any other text.
inline bool ends_outside_escape(std::string_view b) {
    std::size_t k = b.size();
    while (k > 0 && ((b[k - 1] >= '0' && b[k - 1] <= '9') || b[k - 1] == ';' || b[k - 1] == ':'))
        --k;
    if (k == b.size() && k > 0 && b[k - 1] == 0x1b) return false;
    return !(k >= 2 && b[k - 1] == '[' && b[k - 2] == 0x1b);
}

// The last printable byte in r[from, to), plain bytes and whole SGRs, that
// is not part of an SGR; npos when there is none.
inline std::size_t last_glyph(std::string_view r, std::size_t from, std::size_t to) {
    auto param = [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; };
    for (std::size_t k = to; k-- > from;) {
        if (!printable(static_cast<unsigned char>(r[k]))) continue;
        std::size_t j = k;
        if (r[j] == 'm' && j > from) --j;
        while (j > from && param(r[j]))
            --j;
        if (r[j] == '[' && j > from && r[j - 1] == 0x1b) {
            const std::size_t n = sgr_length(r, j - 1);
            if (n != 0 && j - 1 + n > k) {
                k = j - 1; // the SGR's start; the loop goes on before it
                continue;
            }
        }
        return k;
    }
    return std::string_view::npos;
}

} // namespace qarn::ssh::detail::scan
