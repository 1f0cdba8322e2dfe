/*
 * Runs a host-key store against a real file in a temporary directory. Keys are built from host and
 * port, then check compares a presented key text with the stored one, while trust and merge change
 * the entries and save them. Reopening the path or reading its bytes shows what reached the disk.
 * The last tests put damaged text or a directory at that path, to pin the error texts and what
 * memory holds after a failed save.
 */
#include "known_hosts/known_hosts.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qarn;
using qarn::test::outcome;
namespace fs = std::filesystem;
using Kind = HostStatus::Kind;

namespace {
struct KnownHostsFixture : ::testing::Test {
    test::TempDir dir;
    // The "data" folder is not created here, so the first save has to make it. The members depend
    // on their order: file is built from dir, and store from file.
    fs::path file = dir.path / "data" / "known_hosts.json";
    KnownHosts store{file};
};
} // namespace

// Bytes outside ASCII pass through, so "ÀÉCOLE" becomes "ÀÉcole". The port is appended even when
// it is 22 or 0, and an IPv6 address gets no brackets.
TEST(KnownHostsKeyTest, OnlyAsciiCapitalsAreLowered) {
    struct Row {
        std::string host;
        std::uint16_t port;
        std::string key;
    } rows[] = {
        {"Host.EXAMPLE.org", 22, "host.example.org:22"},
        {"ÀÉCOLE", 2222, "ÀÉcole:2222"},
        {"FE80::1", 22, "fe80::1:22"},
        {"", 0, ":0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(known_hosts::key(r.host, r.port), r.key) << r.host;
}

TEST_F(KnownHostsFixture, TrustOnFirstUseThenMatchOrChanged) {
    // Both texts share the fingerprint part, so a Changed result shows that the key type counts
    // too.
    const std::string ed = "ssh-ed25519 SHA256:abc", ec = "ecdsa-sha2-nistp256 SHA256:abc";
    EXPECT_EQ(store.check("Web", 22, ed), (HostStatus{Kind::Unknown, {}}));
    ASSERT_TRUE(store.trust("Web", 22, ed).ok());
    struct Row {
        const char* name;
        std::string host;
        std::uint16_t port;
        std::string key_text;
        HostStatus status;
    } rows[] = {
        {"same host and key", "Web", 22, ed, {Kind::Match, {}}},
        {"capitals share the entry", "WEB", 22, ed, {Kind::Match, {}}},
        {"another port is separate", "web", 2222, ed, {Kind::Unknown, {}}},
        {"another key type is a change", "web", 22, ec, {Kind::Changed, ed}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(store.check(r.host, r.port, r.key_text), r.status) << r.name;
    ASSERT_TRUE(store.trust("web", 22, ec).ok()); // replacing is for the RDP acceptance
    EXPECT_EQ(store.check("web", 22, ec).kind, Kind::Match);
    // Reading the file again proves that the replacement was saved, not just held in memory.
    auto reopened = KnownHosts::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->entries(), store.entries());
}

TEST_F(KnownHostsFixture, FileLayoutAndMerge) {
    ASSERT_TRUE(store.merge({}).ok()); // written even when nothing was added
    EXPECT_EQ(test::slurp(file), "{}");
    ASSERT_TRUE(store.trust("b", 2, "old").ok());
    ASSERT_TRUE(store.trust("a", 1, "x \"q\" é").ok());
    // Unlike trust, merge keeps an existing entry: "b:2" stays "old". It does not lower keys
    // either, so "C:3" keeps its capital and sorts before "a:1" by byte value.
    ASSERT_TRUE(store.merge({{"b:2", "new"}, {"C:3", "kept as given"}}).ok());
    EXPECT_EQ(test::slurp(file),
              "{\n  \"C:3\": \"kept as given\",\n  \"a:1\": \"x \\\"q\\\" é\",\n  \"b:2\": \"old\"\n}");

    test::spit(file, "{\"z:1\":\"k\",\n \"a:1\" : \"j\"}"); // any object of strings, any order
    auto reopened = KnownHosts::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->entries(), (KnownHosts::Entries{{"a:1", "j"}, {"z:1", "k"}}));
    EXPECT_EQ(json::dump_compact(KnownHosts::entries_json(reopened->entries())), R"({"a:1":"j","z:1":"k"})");
}

TEST_F(KnownHostsFixture, OpenMissingDamagedAndUnreadable) {
    auto fresh = KnownHosts::open(file);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->entries().empty());
    // Opening a missing path gives an empty store and leaves the disk alone, parent folder
    // included.
    EXPECT_FALSE(fs::exists(file.parent_path()));
    fs::create_directories(file.parent_path());
    struct Row {
        const char* name;
        std::string bytes;
        // Columns count from 1. In {"a:1":5} the 5 is character 8, and the repeated key's closing
        // quote is character 16 of its text.
        std::string cause;
    } rows[] = {
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"an array", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
        {"a number value", "{\"a:1\":5}", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {"a repeated key", "{\"a:1\":\"x\",\"a:1\":\"y\"}", "duplicate field `a:1` at line 1 column 16"},
    };
    for (const auto& r : rows) {
        test::spit(file, r.bytes);
        auto s = KnownHosts::open(file);
        ASSERT_FALSE(s.ok()) << r.name;
        EXPECT_EQ(test::chain_text(s.error()), "file.parse path=" + file.string() + " <- " + r.cause) << r.name;
    }
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(outcome(KnownHosts::open(file)), "file.read path=" + file.string());
}

TEST_F(KnownHostsFixture, FailedSaveKeepsTheEntryInMemory) {
    // A non-empty directory at the file's own path can neither be opened for writing nor be
    // replaced by a renamed file, so both saves below fail.
    fs::create_directories(file / "inside");
    EXPECT_EQ(outcome(store.trust("h", 22, "k")), "file.write path=" + file.string());
    EXPECT_EQ(store.check("h", 22, "k").kind, Kind::Match);
    EXPECT_EQ(outcome(store.merge({{"m:1", "v"}})), "file.write path=" + file.string());
    // The two are "h:22" from trust and "m:1" from merge.
    EXPECT_EQ(store.entries().size(), 2u);
}
