/*
 * Checks, decodes, encodes and measures UTF-8 text by code point. One sequence checker underlies
 * validation, repair and decoding, so they agree on where an ill-formed sequence ends. Trimming
 * and lower-casing walk the text through decode_one and therefore tolerate bad bytes, while the
 * two scalar counters only look at lead bytes.
 */
#include "text/unicode.hpp"

#include <glib.h>

#include <vector>

namespace qarn::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is ill-formed.
// Sets bad_len to the number of bytes that form the ill-formed prefix.
std::size_t seq_len(std::string_view s, std::size_t i, std::size_t& bad_len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte's range depends on the lead. E0 and F0 raise the lower bound to refuse
    // overlong forms, ED lowers the upper one to refuse surrogates, and F4 does so to stay within
    // U+10FFFF. C0, C1 and F5 upwards match no branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        // Grows with each accepted byte, so E2 82 41 ends with bad_len 2: the caller skips E2 82
        // and reads 41 as "A".
        bad_len = k + 1;
    }
    return need + 1;
}

} // namespace

char32_t decode_one(std::string_view s, std::size_t& i) {
    std::size_t bad = 1;
    std::size_t n = seq_len(s, i, bad);
    if (n == 0) {
        i += bad;
        return kReplacement;
    }
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    char32_t c;
    // The lead byte gives its low bits and each later byte six more: C3 A9 becomes 3 << 6 | 0x29 =
    // U+00E9.
    switch (n) {
    case 1: c = b(i); break;
    case 2: c = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F); break;
    case 3: c = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); break;
    default:
        c = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
    i += n;
    return c;
}

// Does not check its argument: surrogates and values above U+10FFFF must be kept out by the
// caller. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t bad;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = seq_len(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = seq_len(s, i, bad);
        if (n == 0) {
            append_utf8(out, kReplacement);
            // One replacement per maximal ill-formed prefix.
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // start moves only past whole white-space characters. An ill-formed sequence decodes to
    // U+FFFD, which is not white space, so trimming stops there.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        if (!is_white_space(decode_one(s, i))) break;
        start = i;
    }
    std::size_t end = start;
    // UTF-8 is walked forwards here, and end is left just after the last character that is not
    // white space. Inner spaces are kept, and text of white space alone leaves end equal to start,
    // giving an empty view.
    for (std::size_t i = start; i < s.size();) {
        char32_t c = decode_one(s, i);
        if (!is_white_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

// Owns its bytes, whereas the view from trim is valid only as long as the caller's text.
std::string trim_copy(std::string_view s) { return std::string(trim(s)); }

std::string_view trim_end(std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = decode_one(s, i);
        if (!is_white_space(c)) end = i;
    }
    return s.substr(0, end);
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts one per character.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::size_t scalar_offset(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // The comparison uses the count before this character: in "aéb" with n = 2, "b" is found
        // at byte 3.
        if (seen++ == n) return i;
    }
    return s.size();
}

bool is_alphanumeric(char32_t c) {
    // The alphabetic and digit tests leave out numbers such as the Roman numeral U+2167 or the
    // fraction U+00BD, so those two categories are asked for separately.
    return g_unichar_isalpha(static_cast<gunichar>(c)) || g_unichar_isdigit(static_cast<gunichar>(c)) ||
           g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_LETTER_NUMBER ||
           g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_OTHER_NUMBER;
}

bool is_zero_width(char32_t c) {
    const auto u = static_cast<gunichar>(c);
    return g_unichar_ismark(u) || g_unichar_iszerowidth(u);
}

std::string to_lower(std::string_view s) {
    // Decoded in full first, because the sigma rule needs the characters on both sides.
    std::vector<char32_t> cs;
    cs.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) cs.push_back(decode_one(s, i));
    auto cased = [](char32_t c) { return g_unichar_isalpha(static_cast<gunichar>(c)) != 0; };
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < cs.size(); ++k) {
        char32_t c = cs[k];
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (c == 0x130) { // LATIN CAPITAL I WITH DOT ABOVE: "i" + combining dot
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) { // GREEK CAPITAL SIGMA: final form at the end of a word
            // Looks only at the direct neighbours: a letter before and none after gives the final
            // form U+03C2. A sigma standing alone or starting a word becomes U+03C3.
            bool before = k > 0 && cased(cs[k - 1]);
            bool after = k + 1 < cs.size() && cased(cs[k + 1]);
            append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
        }
    }
    return out;
}

} // namespace qarn::text
