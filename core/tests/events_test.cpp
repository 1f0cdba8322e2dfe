/*
 * Checks the bytes that encode makes of session events: a tag byte, then a payload that depends on
 * the event. The fixed cases compare whole messages byte for byte. Frames have a 12-byte head
 * followed by runs of pixels, so generated pictures are also encoded, read back by the test's own
 * expand, and compared with the pixels they began as. The size limits in those rows catch an
 * encoder that gives correct pixels but wastes space.
 */
#include "events/pixel_runs.hpp"
#include "events/session_event.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

using namespace qarn;
using namespace qarn::events;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Puts the tag before a payload written as a raw literal, which cannot hold an escape for the tag
// byte itself.
Bytes tagged(std::uint8_t tag, std::string_view s) {
    Bytes b(1 + s.size());
    b[0] = tag;
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}
// A word of the runs, in the host's byte order as the page reads it.
Bytes word(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The name also becomes the test's name, so it must be unique and made of letters, digits or
// underscores.
struct EncodeCase {
    const char* name;
    SessionEvent event;
    Bytes expected;
};
// Without this, GoogleTest would print a failing parameter as a dump of its raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Numbers in the heads are 16-bit with the low byte first: 1280 is 0x0500, written 00 05. A frame
// head is the tag, x, y, width and height, then three zero bytes that bring it to 12. In the runs,
// word(2) announces two literal pixels, while 0x80000008 announces one pixel repeated eight times.
std::vector<EncodeCase> encode_cases() {
    return {
        {"DesktopSize1280x800", DesktopSize{1280, 800}, {0x02, 0x00, 0x05, 0x20, 0x03}},
        {"Frame2x1At10x20IsOneLiteral", Frame{10, 20, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
         join({{0x07, 0x0A, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 0, 0, 0}, word(2), {1, 2, 3, 4, 5, 6, 7, 8}})},
        {"Frame8x1OfOneColourIsOneRun", Frame{0, 0, 8, 1, Bytes(32, 0x7F)},
         join({{0x07, 0, 0, 0, 0, 0x08, 0x00, 0x01, 0x00, 0, 0, 0}, word(0x80000008), {0x7F, 0x7F, 0x7F, 0x7F}})},
        {"FrameLargeCoordinates", Frame{0xABCD, 0x0102, 0, 0, {}},
         {0x07, 0xCD, 0xAB, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0}},
        {"EmptyOutput", Output{""}, {0x00}},
        {"OutputBytesUnchanged", Output{std::string("a\0\xff", 3)}, {0x00, 'a', 0x00, 0xFF}},
        {"ClosedClean", Closed{}, {0x04, '[', ']'}},
        {"ClosedWithParts", Closed{{Part::coded(UserError("ssh.authFailed").with("user", "root")), Part::plain("x")}},
         tagged(4, R"([{"code":"ssh.authFailed","params":{"user":"root"}},{"text":"x"}])")},
        {"ClipboardUtf8", Clipboard{"\xC3\xA9"}, {0x10, 0xC3, 0xA9}},
        {"Notice", Notice{Part::coded(UserError("ssh.jumpConnected").with("hop", "u@h:22"))},
         tagged(3, R"({"code":"ssh.jumpConnected","params":{"hop":"u@h:22"}})")},
        {"Stats", Stats{R"({"hostname":"h"})"}, tagged(5, R"({"hostname":"h"})")},
        {"StatsJsonFailedIsTagOnly", Stats{std::nullopt}, {0x05}},
        {"Tunnels", Tunnels{"[]"}, bytes_of("\x06[]")},
        {"TunnelsJsonFailedIsTagOnly", Tunnels{std::nullopt}, {0x06}},
    };
}

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, GivesExactFrameBytes) { EXPECT_EQ(encode(GetParam().event), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Frames, EncodeTest, testing::ValuesIn(encode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's reading of the runs (ui/src/core/pixel-runs.ts), to check what put_runs wrote.
std::optional<Bytes> expand(const std::uint8_t* runs, std::size_t size, std::size_t pixels) {
    Bytes out;
    for (std::size_t at = 0; at + 4 <= size;) {
        std::uint32_t head;
        std::memcpy(&head, runs + at, 4);
        at += 4;
        // The low 31 bits count pixels and the top bit tells the kind: set, one pixel of 4 bytes
        // follows; clear, n pixels follow. For 0x80000008 that gives n = 8 and bytes = 4.
        std::size_t n = head & 0x7FFFFFFF, bytes = head >> 31 ? 4 : n * 4;
        // An empty run, or one whose data would pass the end, makes the whole reading fail before
        // anything is copied.
        if (n == 0 || at + bytes > size) return std::nullopt;
        for (std::size_t k = 0; k < (head >> 31 ? n : 1); ++k) out.insert(out.end(), runs + at, runs + at + bytes);
        at += bytes;
    }
    // The runs must cover the picture exactly, neither short of it nor beyond.
    if (out.size() != pixels * 4) return std::nullopt;
    return out;
}

// Pictures a desktop shows and the ones it rarely does: what comes back is
// the picture, never larger than its pixels and a head; flat ones are small.
TEST(EncodeTest, FrameRunsGiveBackThePixels) {
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(44);
    // Calls colour(x, y) for each pixel, row by row: in a picture 200 wide, i = 450 is x = 50, y =
    // 2.
    auto picture = [&](std::uint32_t w, std::uint32_t h, auto colour) {
        Bytes rgba(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
            std::uint32_t v = colour(i % w, i / w);
            std::memcpy(&rgba[i * 4], &v, 4);
        }
        return Frame{3, 4, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), std::move(rgba)};
    };
    struct Row {
        const char* name;
        Frame frame;
        std::size_t at_most; // bytes after the 12-byte head
    } rows[] = {
        {"one colour, 1024x768", picture(1024, 768, [](auto, auto) { return 0xFF336699u; }), 8},
        {"noise", picture(97, 31, [&](auto, auto) { return random(); }), 97 * 31 * 4 + 4},
        {"runs one short of the shortest between noise", picture(70, 3, [&](auto x, auto) {
             return x % 14 < kShortestRun - 1 ? 0xFF000000u : random(); }), 70 * 3 * 4 + 4},
        {"the shortest runs between single pixels", picture(90, 2, [](auto x, auto) {
             // One odd pixel in every kShortestRun + 1 leaves exactly kShortestRun equal ones
             // between, right at the length where a run begins to count.
             return x % (kShortestRun + 1) == 0 ? 0xFF0000FFu + x : 0xFFFFFFFFu; }), 90 * 2 * 4 + 4},
        {"a window on a background: runs across rows", picture(200, 100, [](auto x, auto y) {
             // The window covers 60 rows, so it gives 60 runs, with 59 background runs between
             // them and one at each end: 121 runs, each a 4-byte head and one pixel. The first
             // background run spans 20 full rows and 50 pixels more, so this limit holds only if
             // runs cross row ends.
             return x >= 50 && x < 150 && y >= 20 && y < 80 ? 0xFFEEEEEEu : 0xFF204060u; }), 121 * 8},
        {"text: short strokes", picture(64, 16, [](auto x, auto y) { return (x * 7 + y * 3) % 11 < 2 ? 0xFF000000u : 0xFFFFFFFFu; }),
         64 * 16 * 4 + 4},
        {"one pixel", picture(1, 1, [](auto, auto) { return 0xFF010203u; }), 8},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The pixels are copied first, because the frame is moved into encode on the next line.
        const Bytes pixels = r.frame.rgba;
        auto out = encode(std::move(r.frame));
        // This must stop the test on a short result, since the subtractions below are unsigned and
        // would wrap round.
        ASSERT_GE(out.size(), 12u);
        EXPECT_EQ(out[0], 0x07);
        EXPECT_LE(out.size() - 12, r.at_most);
        EXPECT_LE(out.size() - 12, runs_bound(pixels.size() / 4));
        auto back = expand(out.data() + 12, out.size() - 12, pixels.size() / 4);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == pixels);
    }
}

} // namespace
