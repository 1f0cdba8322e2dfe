/*
 * Checks a snippet list that lives in memory and is mirrored to one JSON file. Constructing a
 * SnippetStore on a path starts it empty without reading the file, while SnippetStore::open loads
 * what is there. A successful upsert or remove writes the whole list, so tests compare the items,
 * the raw bytes and a reopened store. The fixture gives each test its own temporary directory, and
 * the tests damage or replace the file between calls to tell memory from disk.
 */
#include "snippets/snippets.hpp"
#include "json/value.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qarn;
using qarn::test::outcome;
using qarn::test::test_id;
namespace fs = std::filesystem;

namespace {

// Builds a snippet whose fields follow from n: snip(2) is named "s2", runs "ls" and has enter set
// because 2 is even. Only an empty name gets the default; a blank one such as " " is passed on,
// which the refusal check relies on.
Snippet snip(int n, std::string name = "", std::string command = "ls") {
    return {test_id(n), name.empty() ? "s" + std::to_string(n) : std::move(name), std::move(command), n % 2 == 0};
}

struct SnippetFixture : ::testing::Test {
    test::TempDir dir;
    // The "data" directory does not exist at first, so the first save has to create it. The path
    // is built from dir, so dir must stay declared above it, and store below both.
    fs::path file = dir.path / "data" / "snippets.json";
    SnippetStore store{file};
};

} // namespace

TEST_F(SnippetFixture, UpsertTrimsTheNameAndRefusesBlankTexts) {
    struct Row {
        const char* name;
        std::string in_name, in_command;
        std::string result;      // "<ok>" or the error
        std::string stored_name; // when ok
    } rows[] = {
        {"spaces around the name", "  deploy  ", "make", "<ok>", "deploy"},
        {"non-ASCII white space", "\u3000\u00A0\u2028deploy\u202F\u0085\t", "make", "<ok>", "deploy"},
        {"inner spaces kept", " a  b ", "make", "<ok>", "a  b"},
        {"zero-width space is no white space", "\u200B", "make", "<ok>", "\u200B"},
        {"name of spaces and breaks", " \r\n\u2029 ", "make", "snippet.nameEmpty", ""},
        {"both empty: the name wins", "", " ", "snippet.nameEmpty", ""},
        {"command of spaces and breaks", "n", " \n\t\u3000\r\n", "snippet.commandEmpty", ""},
    };
    // Rows share one file, and accepted rows leave a snippet in it. The refused rows still expect
    // no items, which holds because the constructor does not load.
    for (const auto& r : rows) {
        SnippetStore s(file);
        auto res = s.upsert({test_id(1), r.in_name, r.in_command, true});
        EXPECT_EQ(outcome(res), r.result) << r.name;
        if (res.ok()) {
            ASSERT_EQ(s.items().size(), 1u);
            EXPECT_EQ(s.items()[0].name, r.stored_name) << r.name;
            EXPECT_EQ(s.items()[0].command, r.in_command) << r.name;
        } else {
            EXPECT_TRUE(s.items().empty());
        }
    }
    // Clears what the accepted rows wrote; otherwise the check that a refusal creates no file
    // would fail.
    fs::remove_all(file.parent_path());
    EXPECT_FALSE(store.upsert(snip(1, " ")).ok());
    EXPECT_FALSE(fs::exists(file)); // a refused change writes nothing

    Snippet raw = snip(2, "x", "  ls -la\n");
    ASSERT_TRUE(store.upsert(raw).ok());
    EXPECT_EQ(store.items()[0].command, "  ls -la\n");
}

TEST_F(SnippetFixture, OrderReplaceAppendAndDelete) {
    for (int n : {1, 2, 3})
        ASSERT_TRUE(store.upsert(snip(n)).ok());
    Snippet changed = snip(2, "renamed", "pwd");
    changed.enter = true;
    ASSERT_TRUE(store.upsert(changed).ok());
    ASSERT_TRUE(store.upsert(snip(4)).ok());
    // An upsert with a known id keeps its position, so the renamed 2 stays between 1 and 3, while
    // the new id 4 goes to the end.
    std::vector<Snippet> expected = {snip(1), changed, snip(3), snip(4)};
    EXPECT_EQ(store.items(), expected);
    auto reopened = SnippetStore::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->items(), expected);

    test::spit(file, "[]"); // deleting an unknown id still rewrites the file
    ASSERT_TRUE(store.remove(test_id(9)).ok());
    EXPECT_EQ(store.items(), expected);
    EXPECT_EQ(test::slurp(file), json::dump_pretty(snippets_json(expected)));
    for (int n : {1, 2, 3, 4})
        ASSERT_TRUE(store.remove(test_id(n)).ok());
    EXPECT_EQ(test::slurp(file), "[]");
}

TEST_F(SnippetFixture, FileLayoutAndSharedIds) {
    fs::create_directories(file.parent_path());
    const std::string id = test_id(7).str();
    const std::string text = "[\n  {\n    \"id\": \"" + id +
                             "\",\n    \"name\": \"a\",\n    \"command\": \"ls\\n\",\n"
                             "    \"enter\": true\n  },\n  {\n    \"id\": \"" +
                             id +
                             "\",\n    \"name\": \"b\",\n"
                             "    \"command\": \"é\\u0001\",\n    \"enter\": false\n  }\n]";
    test::spit(file, text);
    auto s = SnippetStore::open(file);
    ASSERT_TRUE(s.ok()) << s.error().display();
    // Loading keeps both entries although they share an id; they are neither merged nor refused.
    ASSERT_EQ(s->items().size(), 2u);
    ASSERT_TRUE(s->save().ok());
    EXPECT_EQ(test::slurp(file), text); // our own layout, byte for byte
    EXPECT_EQ(s->list_json(), "[{\"id\":\"" + id + R"(","name":"a","command":"ls\n","enter":true},{"id":")" + id +
                                  R"(","name":"b","command":"é\u0001","enter":false}])");

    ASSERT_TRUE(s->upsert({test_id(7), "c", "x", false}).ok()); // replaces the first of the two
    EXPECT_EQ(s->items()[0].name, "c");
    EXPECT_EQ(s->items()[1].name, "b");
    ASSERT_TRUE(s->remove(test_id(7)).ok()); // removes both
    EXPECT_TRUE(s->items().empty());
}

TEST_F(SnippetFixture, OpenMissingAndDamagedFiles) {
    // A missing file counts as an empty list, and opening it creates neither the file nor its
    // directory.
    auto fresh = SnippetStore::open(file);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->items().empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));

    fs::create_directories(file.parent_path());
    // The columns count the id's text too: with a 36-character id, the closing brace of the entry
    // lacking "enter" is column 71, and the null starts at column 80. Changing the length of
    // test_id's text shifts both.
    struct Row {
        const char* name;
        std::string bytes;
        std::string cause;
    } rows[] = {
        {"zero bytes", "", "EOF while parsing a value at line 1 column 0"},
        {"an object", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"trailing text", "[] []", "trailing characters at line 1 column 4"},
        {"lacking a key", "[{\"id\":\"" + test_id(1).str() + "\",\"name\":\"n\",\"command\":\"c\"}]",
         "missing field `enter` at line 1 column 71"},
        {"null enter", "[{\"id\":\"" + test_id(1).str() + "\",\"name\":\"n\",\"command\":\"c\",\"enter\":null}]",
         "invalid type: null, expected a boolean at line 1 column 80"},
    };
    for (const auto& r : rows) {
        test::spit(file, r.bytes);
        auto s = SnippetStore::open(file);
        ASSERT_FALSE(s.ok()) << r.name;
        EXPECT_EQ(test::chain_text(s.error()), "file.parse path=" + file.string() + " <- " + r.cause) << r.name;
        EXPECT_EQ(test::slurp(file), r.bytes); // the file is not touched
    }
    // A directory at the path exists but cannot be read as a file, so it must give a read error
    // and not pass for a missing file.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(outcome(SnippetStore::open(file)), "file.read path=" + file.string());
}

TEST_F(SnippetFixture, FailedSaveKeepsTheChangeInMemory) {
    fs::create_directories(file / "inside"); // a non-empty directory at the target
    EXPECT_EQ(outcome(store.upsert(snip(1))), "file.write path=" + file.string());
    EXPECT_EQ(store.items(), std::vector<Snippet>{snip(1)});
    fs::remove_all(file);
    // This upsert saves the full list, so snippet 1, whose own save failed, reaches the disk along
    // with snippet 2.
    ASSERT_TRUE(store.upsert(snip(2)).ok());
    auto reopened = SnippetStore::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->items(), (std::vector<Snippet>{snip(1), snip(2)}));
}
