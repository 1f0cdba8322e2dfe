#include "events/session_event.hpp"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::events;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes tagged(std::uint8_t tag, std::string_view s) {
    Bytes b(1 + s.size());
    b[0] = tag;
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

struct EncodeCase {
    const char* name;
    SessionEvent event;
    Bytes expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncodeCase> encode_cases() {
    return {
        {"DesktopSize1280x800", DesktopSize{1280, 800}, {0x02, 0x00, 0x05, 0x20, 0x03}},
        {"Frame2x1At10x20", Frame{10, 20, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
         {0x01, 0x0A, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"FrameLargeCoordinates", Frame{0xABCD, 0x0102, 0, 0, {}},
         {0x01, 0xCD, 0xAB, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}},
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

TEST(EncodeTest, FrameLengthIsNinePlusPixels) {
    Frame f{0, 0, 640, 480, Bytes(640 * 480 * 4, 0x7F)};
    auto out = encode(std::move(f));
    EXPECT_EQ(out.size(), 9u + 640 * 480 * 4);
    EXPECT_EQ(out.back(), 0x7F);
}

} // namespace
