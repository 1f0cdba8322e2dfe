// Screenshots of a desktop image: the whole-number downscale factor, the
// block averages rounded down, and a PNG that decodes to the stated size.
#include "png_support.hpp"
#include "rdp/screenshot.hpp"

#include <gtest/gtest.h>

using namespace qarn;

namespace {

// Fills synthetic images of four bytes per pixel, hands them to rdp::encode_png and compares the
// decoded picture with averages worked out here from the same bytes. image_of gives each colour
// channel its own pattern, so mixed-up channels, rows or columns show as wrong values. The
// parameterised cases check size, scale and nine spot pixels each; the separate tests pin the
// rounding, the float scale and the sizes that give no picture.
std::vector<std::uint8_t> image_of(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> img(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img[(std::size_t{y} * w + x) * 4];
            // The cast keeps the low eight bits, so the pattern repeats: x = 40 gives 280, stored
            // as 24.
            p[0] = static_cast<std::uint8_t>(x * 7);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 0; // alpha is ignored
        }
    return img;
}

// w and h are the source size, pw and ph the picture's: each side divided by factor, remainder
// dropped. 2881x1001 at factor 3 gives 960x333, so one column and two rows belong to no block.
struct SizeCase {
    const char* name;
    std::uint32_t w, h;
    std::uint32_t factor, pw, ph;
};

class ScreenshotSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScreenshotSizeTest, PictureHasTheStatedSizeAndScale) {
    const auto& c = GetParam();
    auto img = image_of(c.w, c.h);
    auto shot = rdp::encode_png(img.data(), c.w, c.h, c.w * 4);
    ASSERT_TRUE(shot.ok()) << shot.error().display();
    EXPECT_EQ(rdp::screenshot_factor(c.w), c.factor);
    EXPECT_EQ(shot->width, c.pw);
    EXPECT_EQ(shot->height, c.ph);
    EXPECT_EQ(shot->scale, 1.0f / static_cast<float>(c.factor));
    auto pic = test::decode_png(shot->png);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, c.pw);
    EXPECT_EQ(pic->height, c.ph);
    EXPECT_EQ(pic->format, PNG_FORMAT_RGB) << "RGB, 8 bits, no alpha";
    // Spot checks of the block average, rounded down.
    for (std::uint32_t y : {0u, c.ph / 2, c.ph - 1})
        for (std::uint32_t x : {0u, c.pw / 2, c.pw - 1})
            for (int ch = 0; ch < 3; ++ch) {
                // Picture pixel (x, y) covers the factor by factor block that starts at source
                // column x * factor and row y * factor. In the 2881x1001 case the last pixel (959,
                // 332) reads columns 2877 to 2879 and rows 996 to 998.
                std::uint32_t sum = 0;
                for (std::uint32_t dy = 0; dy < c.factor; ++dy)
                    for (std::uint32_t dx = 0; dx < c.factor; ++dx)
                        sum += img[((std::size_t{y} * c.factor + dy) * c.w + x * c.factor + dx) * 4 + ch];
                ASSERT_EQ(pic->rgb[(std::size_t{y} * c.pw + x) * 3 + ch], sum / (c.factor * c.factor))
                    << x << "," << y << " channel " << ch;
            }
}

// The widths sit at the steps of the factor: 1440 still gives 1, 1441 is the first to give 2, and
// 2881, one more than twice 1440, gives 3.
INSTANTIATE_TEST_SUITE_P(Sizes, ScreenshotSizeTest,
                         ::testing::Values(SizeCase{"desktop1280x800", 1280, 800, 1, 1280, 800},
                                           SizeCase{"widest1440", 1440, 900, 1, 1440, 900},
                                           SizeCase{"oneOver1441", 1441, 900, 2, 720, 450},
                                           SizeCase{"uhd3840", 3840, 2160, 3, 1280, 720},
                                           SizeCase{"leftovers2881x1001", 2881, 1001, 3, 960, 333}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenshotTest, ThirdScaleIsTheSinglePrecisionQuotient) {
    auto img = image_of(3840, 2160);
    auto shot = rdp::encode_png(img.data(), 3840, 2160, 3840 * 4);
    ASSERT_TRUE(shot.ok());
    float third = 1.0f / 3.0f;
    EXPECT_EQ(shot->scale, third);
}

TEST(ScreenshotTest, BlockAverageRoundsDown) {
    // 2882 wide gives factor 3; one 3x3 block of reds 0 and 1 (eight ones): 8 / 9 -> 0.
    const std::uint32_t w = 2882, h = 3;
    std::vector<std::uint8_t> img(std::size_t{w} * h * 4, 0);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) img[(std::size_t{y} * w + x) * 4] = (x || y) ? 1 : 0;
    img[(std::size_t{0} * w + 3) * 4] = 9; // the next block: 9 / 9 -> 1
    auto shot = rdp::encode_png(img.data(), w, h, w * 4);
    ASSERT_TRUE(shot.ok());
    auto pic = test::decode_png(shot->png);
    ASSERT_TRUE(pic);
    // The decoded picture has three bytes per pixel, so index 3 is the red of the second pixel.
    // Rounding to nearest would turn 8 / 9 into 1 and fail the first check; a picture left all
    // zero would fail the second.
    EXPECT_EQ(pic->rgb[0], 0);
    EXPECT_EQ(pic->rgb[3], 1);
}

TEST(ScreenshotTest, APictureWithoutPixelsFails) {
    std::vector<std::uint8_t> img(16 * 4, 0);
    // 1441x1 has pixels but still gives no picture: its width asks for factor 2, and 1 / 2 leaves
    // a height of 0.
    struct Row {
        std::uint32_t w, h;
    } rows[] = {{0, 0}, {16, 0}, {1441, 1}};
    for (auto r : rows) {
        // A zero side counts as 1 here, so data() points at real memory and the failure comes from
        // the stated size alone.
        std::vector<std::uint8_t> big(std::size_t{r.w ? r.w : 1} * (r.h ? r.h : 1) * 4, 0);
        auto shot = rdp::encode_png(big.data(), r.w, r.h, r.w * 4);
        ASSERT_FALSE(shot.ok()) << r.w << "x" << r.h;
        EXPECT_EQ(shot.error().display(), "rdp.screenshot");
        EXPECT_NE(shot.error().cause(), nullptr);
    }
}

} // namespace
