/*
 * Checks the text helpers against fixed inputs: trimming, lower-casing, UTF-8 repair, UUID parsing
 * and the growable Secret buffer. The tables pair each input with its exact expected bytes, and a
 * failing row prints its input while the remaining rows still run.
 */
#include "text/secret.hpp"
#include "text/unicode.hpp"
#include "text/uuid.hpp"

#include <gtest/gtest.h>

using namespace qarn;

TEST(UnicodeTest, TrimRemovesEveryWhiteSpaceCharacter) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000name\u0085", "name"},
        {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"}, // not White_Space
        {" \u3000 ", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(text::trim(r.in), r.out) << r.in;
}

// Case mapping can change the length and depend on position: İ becomes i plus a combining dot, and
// Σ becomes ς at a word's end but σ before another letter.
TEST(UnicodeTest, LowerCaseIsFullAndLocaleFree) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"HeLLo", "hello"},
        {"ÀÉÎÕÜ", "àéîõü"},
        {"İstanbul", "i\u0307stanbul"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
        {"ΣΑ", "σα"},
        {"ДОМ", "дом"},
        {"ǅ", "ǆ"},
        {"中文", "中文"},
    };
    for (const auto& r : rows) EXPECT_EQ(text::to_lower(r.in), r.out) << r.in;
}

TEST(UnicodeTest, Utf8ValidationAndRepair) {
    EXPECT_TRUE(text::valid_utf8("añ中😀"));
    // Decoded loosely, these two bytes would give U+002F, which fits in one byte.
    EXPECT_FALSE(text::valid_utf8("\xC0\xAF"));       // overlong
    EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));   // surrogate
    EXPECT_FALSE(text::valid_utf8("\xF4\x90\x80\x80")); // above U+10FFFF
    // The literal is split because a hex escape would otherwise take the b as another digit.
    EXPECT_EQ(text::sanitize_utf8("a\xFF" "b"), "a\uFFFDb");
    EXPECT_EQ(text::sanitize_utf8("a\xE4\xB8"), "a\uFFFD"); // truncated sequence: one replacement
    // Counts code points: the string is 1 + 2 + 3 + 4 = 10 bytes long.
    EXPECT_EQ(text::scalar_count("añ中😀"), 4u);
}

TEST(UuidTest, ParsesEveryStandardFormAndWritesLowerHyphenated) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
        auto u = Uuid::parse(form);
        // Stops here on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(u) << form;
        EXPECT_EQ(u->str(), canonical);
    }
    // Near misses: a digit short, wrong separators, an unclosed brace, a urn prefix without
    // hyphens, a non-hex digit.
    for (std::string bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                            "{67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                            "g7e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247+bb680e5fe0c8"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(UuidTest, V4HasVersionAndVariantBits) {
    Uuid a = Uuid::v4(), b = Uuid::v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.str()[14], '4');
    // Index 19 starts the fourth group (8+1+4+1+4+1); variant bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(a.str()[19]), std::string::npos);
}

TEST(SecretTest, GrowsAndComparesWithoutLosingBytes) {
    Secret s;
    for (int i = 0; i < 100; ++i) s.append("ab");
    EXPECT_EQ(s.size(), 200u);
    EXPECT_EQ(s.view().substr(0, 4), "abab");
    Secret c = s.clone();
    EXPECT_TRUE(c == s);
    c.resize(3);
    EXPECT_EQ(c.view(), "aba");
}
