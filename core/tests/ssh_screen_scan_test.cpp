// The scans that the screen's feeder and guard share, against the same rules
// read a byte at a time, at every length and offset around the 16- and
// 32-byte steps they take; and text the feeder measured, which the guard
// passes over only from the parser's ground: whatever state the parser is
// in, a measured write gives the parser what a plain one gives.
#include "ssh/screen_guard.hpp"
#include "ssh/screen_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarn::test {
namespace {

namespace scan = ssh::detail::scan;
using ssh::detail::Guard;
constexpr auto npos = std::string_view::npos;

std::size_t printable_end_bytewise(std::string_view b, std::size_t i, std::size_t stop) {
    while (i < stop && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) < 0x7f)
        ++i;
    return i;
}

// Parameters end at the first other byte; past the bounds with 16
// separators, or a number of more than five digits.
std::size_t params_end_bytewise(std::string_view b, std::size_t k, std::size_t stop) {
    int separators = 0;
    std::size_t digits = 0;
    for (; k < stop; ++k) {
        const char c = b[k];
        if (c >= '0' && c <= '9') {
            if (++digits > 5) return npos;
        } else if (c == ';' || c == ':') {
            if (++separators == 16) return npos;
            digits = 0;
        } else {
            break;
        }
    }
    return k;
}

TEST(SshScreenScan, PrintableRunsEndAtTheFirstOtherByte) {
    for (const char other : {'\0', '\x1b', '\x1f', '\x7f', '\x80', '\xff'}) {
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string b(48, 'a');
            b[at] = other;
            for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
                for (const std::size_t stop : {b.size(), at, at + 1, std::size_t{20}}) {
                    if (from > stop || stop > b.size()) continue;
                    SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(other)) << " at "
                                                      << at << ", from " << from << " to " << stop);
                    EXPECT_EQ(scan::printable_end(b, from, stop), printable_end_bytewise(b, from, stop));
                }
            }
        }
    }
}

// Parameters of `count` numbers of `width` digits, one of them `wide` digits
// long (at `long_at`), then a final byte and, with `room`, bytes enough for
// the 32-byte step.
std::string parameters(int count, int width, int long_at, int wide, char separator, bool room) {
    std::string b;
    for (int i = 0; i < count; ++i) {
        if (i != 0) b += separator;
        b += std::string(static_cast<std::size_t>(i == long_at ? wide : width), static_cast<char>('1' + i % 9));
    }
    return b + (room ? "m" + std::string(40, 'x') : "m");
}

TEST(SshScreenScan, ParametersEndWhereTheBytewiseRulesEndThem) {
    for (const bool room : {true, false}) {
        for (int count = 0; count <= 18; ++count) {
            for (const int width : {0, 1, 3}) {
                for (int long_at = -1; long_at < count; ++long_at) {
                    for (const int wide : {5, 6, 9}) {
                        const std::string b = parameters(count, width, long_at, wide, count % 2 ? ';' : ':', room);
                        for (const std::size_t stop : {b.size(), b.find('m'), b.find('m') + 1}) {
                            SCOPED_TRACE(b.substr(0, b.find('m') + 1) + ", stop " + std::to_string(stop));
                            EXPECT_EQ(scan::params_end(b, 0, stop), params_end_bytewise(b, 0, stop));
                        }
                    }
                }
            }
        }
    }
}

TEST(SshScreenScan, SgrsWithinTheGuardsBounds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length;
    };
    const std::string ones15 = "1" + std::string(15, ';'), ones16 = "1" + std::string(16, ';');
    const Case cases[] = {
        {"no parameter", "\x1b[mx", 3},
        {"256 colours", "\x1b[38;5;200mx", 11},
        {"15 separators", "\x1b[" + ones15 + "mx", 19},
        {"16 separators", "\x1b[" + ones16 + "mx", 0},
        {"the largest value", "\x1b[99999mx", 8},
        {"a value of six digits", "\x1b[100000mx", 0},
        {"another final byte", "\x1b[1Hx", 0},
        {"a leader", "\x1b[?1mx", 0},
        {"cut off", "\x1b[38;5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& pad : {std::string(), std::string(40, 'x')})
            EXPECT_EQ(scan::sgr_length(c.bytes + pad, 0), c.length);
    }
    EXPECT_EQ(scan::sgr_length("\x1b[38;5", 0, true), 6u) << "cut off by the end";
}

struct Into : Guard::Sink {
    std::string out;
    void give(std::string_view b) override { out.append(b); }
};

// `before`, then `measured`, then `after`, given to a guard three ways: all
// plain, the middle as a measured write, or in one write with the middle
// marked as a measured span. What the parser gets must be the same.
struct Given {
    std::string plain, measured, spanned;
    bool ground[3];
};

Given give_three_ways(const std::string& before, const std::string& measured, bool glyph, const std::string& after) {
    Given g;
    Into sinks[3];
    Guard guards[3];
    guards[0].write(before, sinks[0]);
    guards[0].write(measured, sinks[0]);
    guards[0].write(after, sinks[0]);
    guards[1].write(before, sinks[1]);
    guards[1].write_measured(measured, sinks[1]);
    guards[1].write(after, sinks[1]);
    const std::vector<Guard::Measured> span = {{before.size(), before.size() + measured.size(), glyph}};
    guards[2].write(before + measured + after, span, sinks[2]);
    for (int i = 0; i < 3; ++i)
        g.ground[i] = guards[i].ground();
    g.plain = sinks[0].out;
    g.measured = sinks[1].out;
    g.spanned = sinks[2].out;
    return g;
}

TEST(SshScreenScan, MeasuredTextGivesWhatPlainTextGives) {
    struct Case {
        const char* name;
        std::string before, measured;
        bool glyph;
        std::string after;
    };
    const Case cases[] = {
        {"in ground", "x", "abc\x1b[1mdef\r\n", true, "\x1b[2b"},
        {"no glyph, then REP", "", "\r\n\x1b[31m", false, "\x1b[3b"},
        {"a glyph, then REP", "", "\r\nx\x1b[31m", true, "\x1b[3b"},
        {"a CSI left open with 15 parameters", "\x1b[" + std::string(15, ';'), "1;1;1mX", true, "y"},
        {"a number left open", "\x1b[9999", "9999mX", true, "\x1b[b"},
        {"a title left open", "\x1b]0;", "title\x1b[1m", true, "\x07z"},
        {"a status request left open", "\x1bP$q", "m\r\nabc", true, "\x1b\\w"},
        {"a UTF-8 sequence cut off", "\xe4\xb8", "abc", true, "\x1b[b"},
        {"an escape left open", "\x1b", "[1mX", true, "\x1b[b"},
        {"cut inside an SGR", "", "ab\x1b[38;5", true, std::string(15, ';') + "1mX"},
        {"cut after an ESC", "", "ab\x1b", true, "[" + std::string(20, ';') + "mX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Given g = give_three_ways(c.before, c.measured, c.glyph, c.after);
        EXPECT_EQ(g.measured, g.plain);
        EXPECT_EQ(g.spanned, g.plain);
        EXPECT_EQ(g.ground[1], g.ground[0]);
        EXPECT_EQ(g.ground[2], g.ground[0]);
    }
    // The rows above reach the guard's changes, not only its plain path.
    EXPECT_EQ(give_three_ways("", "\r\n", false, "\x1b[3b").plain, "\r\n\x1b[3\x18");
    EXPECT_EQ(give_three_ways("\x1b[" + std::string(15, ';'), "1;1;1mX", true, "").plain,
              "\x1b[" + std::string(15, ';') + "1mX");
}

} // namespace
} // namespace qarn::test
