#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qarn;

namespace {
std::string parse_error(std::string_view text, json::Positions pos = json::Positions::On) {
    auto r = json::parse(text, pos);
    return r.ok() ? std::string("<ok>") : r.error().display();
}
} // namespace

TEST(JsonReaderTest, RefusesWhatTheStrictRulesForbid) {
    struct Row {
        const char* name;
        std::string text;
        std::string error_prefix;
    } rows[] = {
        {"duplicate member", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column"},
        {"nested duplicate", "{\"x\":{\"k\":1,\n\"k\":2}}", "duplicate field `k` at line 2 column"},
        {"trailing text", R"({} x)", "trailing characters at line 1 column"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1"},
        {"invalid UTF-8 in a string", "[\"a\xFF\"]", "invalid UTF-8 in input at line 1"},
        {"lone surrogate escape", R"(["\ud800"])", "unexpected end of hex escape"},
        {"control character", "[\"a\x01\"]", "control character"},
        {"unterminated", R"({"a":)", "EOF while parsing a value at line 1 column"},
        {"bad literal", "[tru]", "expected value"},
        {"leading zero", "[01]", "expected `,` or `]`"},
        {"empty", "", "EOF while parsing a value"},
        {"too deep", std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
    };
    for (const auto& r : rows) {
        std::string got = parse_error(r.text);
        EXPECT_EQ(got.substr(0, r.error_prefix.size()), r.error_prefix) << r.name << ": " << got;
    }
    EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).ok());
    EXPECT_EQ(parse_error(R"({"a":1,"a":2})", json::Positions::Off), "duplicate field `a`");
}

// An update feed of 1 MiB holds about 100,000 members. A check that compares
// each member with all before it needs minutes for that; the bound below is
// far above the linear check's cost on any machine, and far below the
// quadratic one's.
TEST(JsonReaderTest, DuplicateCheckStaysLinearInTheMemberCount) {
    // A quadratic check makes the object hundreds of times slower to read
    // than an array of the same tokens; a linear one keeps them close. The
    // figure is relative, so a loaded machine slows both sides alike, and
    // the fastest of three reads keeps one preempted read from deciding it.
    constexpr int kMembers = 100000;
    const auto fastest_read = [](const std::string& text) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto r = json::parse(text, json::Positions::On);
            best = std::min(best, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(r.ok() || text.front() == '{');
        }
        return best;
    };
    std::string items = "[";
    for (int i = 0; i < kMembers; ++i)
        items += "\"m" + std::to_string(i) + "\"," + std::to_string(i) + ",";
    items += "\"last\",0]";
    const auto array_time = fastest_read(items);
    for (bool duplicate_last : {false, true}) {
        std::string text = "{";
        for (int i = 0; i < kMembers; ++i)
            text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        text += duplicate_last ? "\"m77777\":0}" : "\"last\":0}";
        const auto object_time = fastest_read(text);
        EXPECT_LT(object_time, array_time * 20 + std::chrono::milliseconds(50))
            << "duplicate last: " << duplicate_last;
        auto r = json::parse(text, json::Positions::On);
        if (duplicate_last) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display().substr(0, 25), "duplicate field `m77777` ");
        } else {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->members().size(), kMembers + 1u);
            // The conversion to the writer's form appends members in order
            // (looking each key up would be quadratic here too).
            const json::Json out = json::to_json(*r);
            ASSERT_EQ(out.size(), kMembers + 1u);
            EXPECT_EQ(out.begin().key(), "m0");
            EXPECT_EQ(out.at("last"), 0);
        }
    }
    // Past the switch to the hash set, an early member is still found.
    std::string text = "{";
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":1,";
    EXPECT_EQ(parse_error(text + "\"k0\":2}", json::Positions::Off), "duplicate field `k0`");
    EXPECT_EQ(parse_error(text + "\"k39\":2}", json::Positions::Off), "duplicate field `k39`");
}

TEST(JsonReaderTest, ReadsValuesAndKeepsNumberText) {
    auto v = json::parse(" {\"s\":\"a\\u00e9\\ud83d\\ude00\\n\",\"n\":[0,-1,22.0,1e3],\"b\":true,\"z\":null}\n");
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(v->find("s")->str(), "aé😀\n");
    const auto& n = v->find("n")->items();
    EXPECT_TRUE(n[0].number_is_integer());
    EXPECT_FALSE(n[2].number_is_integer());
    EXPECT_EQ(n[2].number_text(), "22.0");
    EXPECT_TRUE(v->find("z")->is_null());
    EXPECT_EQ(v->dump(), R"({"s":"aé😀\n","n":[0,-1,22.0,1e3],"b":true,"z":null})");
}

TEST(JsonReaderTest, IntegerReadersRefuseAnythingButWholeNumbersInRange) {
    struct Row {
        std::string text;
        std::string result; // value or error text
    } rows[] = {
        {"22", "22"},
        {"0", "0"},
        {"65535", "65535"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"22.0", "invalid type: floating point `22.0`, expected u16"},
        {"2e1", "invalid type: floating point `2e1`, expected u16"},
        {"\"22\"", "invalid type: string \"22\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u16"},
    };
    for (const auto& r : rows) {
        auto v = json::parse(r.text);
        ASSERT_TRUE(v.ok());
        auto n = json::read_u16(*v);
        EXPECT_EQ(n.ok() ? std::to_string(n.value()) : n.error().display(), r.result) << r.text;
    }
}

TEST(JsonReaderTest, VariantsAndMissingFieldsCarryPositionsFromFiles) {
    auto v = json::parse("{\n  \"p\": \"SSH\"\n}", json::Positions::On);
    ASSERT_TRUE(v.ok());
    auto variant = json::read_variant(*v->find("p"), {"ssh", "rdp", "serial"});
    EXPECT_EQ(variant.error().display(), "unknown variant `SSH`, expected one of `ssh`, `rdp`, `serial` at line 2 column 8");
    auto obj = json::ObjectReader::open(*v, "struct X").take();
    EXPECT_EQ(obj.require("name").error().display(), "missing field `name` at line 3 column 1");
}

TEST(JsonWriterTest, PrettyAndCompactFormsAndInvalidUtf8) {
    json::Json j = json::Json::object();
    j["folders"] = json::Json::array();
    j["b"] = {{"x", 1}, {"y", "é\x01\"/"}};
    EXPECT_EQ(json::dump_compact(j), "{\"folders\":[],\"b\":{\"x\":1,\"y\":\"é\\u0001\\\"/\"}}");
    EXPECT_EQ(json::dump_pretty(j), "{\n  \"folders\": [],\n  \"b\": {\n    \"x\": 1,\n    \"y\": \"é\\u0001\\\"/\"\n  }\n}");
    EXPECT_EQ(json::quote("a\xFFz"), "\"a\uFFFDz\"");
}

// The size a quoted text will take, told before writing it, and the text
// appended without a document: the writer's own, escapes and replacement
// characters included.
TEST(JsonWriterTest, QuotedSizeAndAppendedTextMatchTheWriter) {
    struct Row {
        const char* name;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"empty", ""},
        {"plain", "hello, world/~"},
        {"escapes", "\"\\\b\f\n\r\t"},
        {"other_controls", std::string("\x00\x01\x1f\x7f", 4)},
        {"multi_byte", "é€𝄞中文"},
        {"edges_of_ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"stray_continuation", "a\x80z"},
        {"invalid_lead", "\xC0\xAF\xFF\xFE"},
        {"overlong_three", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"past_last_scalar", "\xF4\x90\x80\x80"},
        {"cut_short", "ab\xE2\x82"},
        {"mixed", "\"é\xFFx\n\xF0\x9F\x98"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(json::quoted_size(row.text), json::quote(row.text).size()) << row.name;
        std::string appended = "[";
        json::append_quoted(appended, row.text);
        EXPECT_EQ(appended, "[" + json::quote(row.text)) << row.name;
    }
    std::string every; // every byte below 0x80
    for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
    std::string appended;
    json::append_quoted(appended, every);
    EXPECT_EQ(appended, json::quote(every));
}
