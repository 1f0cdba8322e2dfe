/*
 * Checks the connection tree and the store that keeps it in a JSON file: jump chains, validation
 * on save, deletion, merging and the record of the latest change. Helpers build folders and
 * connections from small numbers, so ids, names and expected strings can be read side by side, and
 * failures are compared as text. The fixture's file does not exist until something is saved; many
 * tests then compare the tree in memory with a reopened store or with the raw bytes. Trees that
 * saving would refuse or merging would repair are written to the file directly, since opening
 * takes them as they stand.
 */
#include "model/model_json.hpp"
#include "store/store.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <unordered_set>

using namespace qarn;
using qarn::test::outcome;
using qarn::test::test_id;
namespace fs = std::filesystem;

namespace {

// The number gives id, name and host, so entry 3 is c3 on h3. The protocol keeps its default,
// which the jump chain rules accept as SSH.
Connection ssh_entry(int n, std::optional<int> jump = std::nullopt) {
    Connection c;
    c.id = test_id(n);
    c.name = "c" + std::to_string(n);
    c.host = "h" + std::to_string(n);
    c.port = 22;
    if (jump) c.jump_host_id = test_id(*jump);
    return c;
}

Connection of(Protocol p, int n) {
    Connection c = ssh_entry(n);
    c.protocol = p;
    return c;
}

Folder folder(int n, std::optional<int> parent = std::nullopt) {
    return {test_id(n), parent ? std::optional<Uuid>(test_id(*parent)) : std::nullopt, "f" + std::to_string(n)};
}

// Gives the names in order, joined by commas, or the error's text. A direct connection has no jump
// hosts and gives the empty string.
std::string names(const Result<std::vector<Connection>>& r) {
    if (!r.ok()) return r.error().display();
    std::string out;
    for (const auto& c : *r)
        out += (out.empty() ? "" : ",") + c.name;
    return out;
}

// Members are built in this order, each from the one before, so file must stay between dir and
// store. Constructing the store does not touch the disk: the data folder appears with the first
// save.
struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    fs::path file = dir.path / "data" / "connections.json";
    Store store{file};
};

} // namespace

TEST(JumpChainTest, DepthLoopsAndMissingHosts) {
    // c0 -> c1 -> ... -> cN, each entry the jump host of the one before.
    auto line = [](int hosts) {
        Tree t;
        for (int i = 0; i <= hosts; ++i)
            t.connections.push_back(ssh_entry(i, i < hosts ? std::optional<int>(i + 1) : std::nullopt));
        return t;
    };
    Tree five = line(5), six = line(6);
    // Here c5 points back to c2, so the sixth step is a repeat. Like the RDP host in sixth place,
    // it is reported by its own error and not as too deep, so both are noticed before the depth
    // limit is applied.
    Tree six_repeats = line(5);
    six_repeats.connections[5].jump_host_id = test_id(2);
    Tree six_rdp = line(6);
    six_rdp.connections[6].protocol = Protocol::Rdp;
    Tree self;
    self.connections = {ssh_entry(0, 0)};
    Tree missing;
    // c0 jumps through c1, which points at 7, an id with no entry. The error names c1, because the
    // missing host has no name to give.
    missing.connections = {ssh_entry(0, 1), ssh_entry(1, 7)};
    Tree rdp_target;
    rdp_target.connections = {of(Protocol::Rdp, 0), ssh_entry(1)};
    rdp_target.connections[0].jump_host_id = test_id(1);
    struct Row {
        const char* name;
        // The rows refer to the trees instead of copying them. The unnamed line(0) in the first
        // row lives as long as the array, because binding it in a braced aggregate extends its
        // lifetime.
        const Tree& tree;
        int target;
        std::string result;
    } rows[] = {
        {"direct", line(0), 0, ""},
        {"five hosts, outermost first", five, 0, "c5,c4,c3,c2,c1"},
        {"sixth host is too deep", six, 0, "conn.jumpTooDeep max=5"},
        {"sixth repeats an earlier one", six_repeats, 0, "conn.jumpLoop name=c2"},
        {"sixth is not ssh", six_rdp, 0, "conn.jumpNotSsh name=c6"},
        {"self loop", self, 0, "conn.jumpLoop name=c0"},
        {"missing host names who points at it", missing, 0, "conn.jumpMissing name=c1"},
        {"target protocol not checked", rdp_target, 0, "c1"},
        {"unknown target", five, 42, "conn.notFound"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(names(r.tree.jump_chain(test_id(r.target))), r.result) << r.name;
}

TEST_F(StoreFixture, OpenMissingEmptyAndDamagedFiles) {
    // Opening a path that is not there gives an empty store and creates nothing, not even the
    // folder. A file that exists but is empty is a parse error instead.
    auto fresh = Store::open(file);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->tree().connections.empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));

    fs::create_directories(file.parent_path());
    struct Row {
        const char* name;
        std::string bytes;
        std::string chain_prefix;
    } rows[] = {
        {"empty file", "", "file.parse path=" + file.string() + " <- EOF while parsing a value at line 1 column 0"},
        {"truncated", "{\"folders\": [", "file.parse path=" + file.string() + " <- EOF while parsing a value"},
        {"object", "{}", "file.parse path=" + file.string() + " <- missing field `folders` at line 1 column 2"},
    };
    for (const auto& r : rows) {
        test::spit(file, r.bytes);
        auto s = Store::open(file);
        ASSERT_FALSE(s.ok()) << r.name;
        EXPECT_EQ(test::chain_text(s.error()).substr(0, r.chain_prefix.size()), r.chain_prefix) << r.name;
    }
    fs::remove(file);
    fs::create_directory(file); // a directory cannot be read as the file
    auto unreadable = Store::open(file);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().display(), "file.read path=" + file.string());
    ASSERT_NE(unreadable.error().cause(), nullptr);
}

TEST_F(StoreFixture, SaveOpenSaveIsByteIdenticalAndCreatesTheFile) {
    ASSERT_TRUE(store.upsert_folder(folder(1)).ok());
    Connection c = ssh_entry(2);
    c.folder_id = test_id(1);
    // Control characters, quotes and letters outside ASCII must all come back unchanged, or the
    // reopened tree would differ from the one in memory. The space after \x1f also ends that
    // escape.
    c.name = "naïve \x01\x1f 中 \"q\"";
    ASSERT_TRUE(store.upsert_connection(c).ok());
    const std::string first = test::slurp(file);
    EXPECT_EQ(first, dump_tree_pretty(store.tree()));
    auto again = Store::open(file);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->tree(), store.tree());
    ASSERT_TRUE(again->save().ok());
    EXPECT_EQ(test::slurp(file), first);
}

TEST_F(StoreFixture, UpsertFolderRefusesMissingParentsAndCycles) {
    for (auto f : {folder(1), folder(2, 1), folder(3, 2)})
        ASSERT_TRUE(store.upsert_folder(f).ok());
    // Folders 1, 2 and 3 form a chain. A new folder is not yet in the tree when its parent is
    // looked up, so naming itself gives a missing parent, while the existing folder 1 doing so is
    // a cycle. Under 3 it is a cycle too, by way of 2.
    const Tree before = store.tree();
    EXPECT_EQ(outcome(store.upsert_folder(folder(9, 8))), "store.parentMissing");
    EXPECT_EQ(outcome(store.upsert_folder(folder(9, 9))), "store.parentMissing"); // new and its own parent
    EXPECT_EQ(outcome(store.upsert_folder(folder(1, 1))), "store.cycle");         // existing and its own parent
    EXPECT_EQ(outcome(store.upsert_folder(folder(1, 3))), "store.cycle");         // under its own descendant
    EXPECT_EQ(store.tree(), before);

    Folder moved = folder(3);
    moved.name = "renamed";
    ASSERT_TRUE(store.upsert_folder(moved).ok()); // to the root, in place
    EXPECT_EQ(store.tree().folders[2], moved);
    EXPECT_EQ(store.tree().folders.size(), 3u);
}

// Rows with two mistakes show which check comes first. With folder 7 missing and a bad tunnel, the
// folder is reported; with a missing jump host and the same tunnel, the tunnel is. The other rows
// have one mistake each.
TEST_F(StoreFixture, UpsertConnectionChecksInOrder) {
    ASSERT_TRUE(store.upsert_folder(folder(1)).ok());
    ASSERT_TRUE(store.upsert_connection(ssh_entry(10)).ok());
    ASSERT_TRUE(store.upsert_connection(of(Protocol::Rdp, 11)).ok());
    const Tunnel bad{TunnelKind::Local, 0, "", 0};

    auto in_folder = [](Connection c, int f) {
        c.folder_id = test_id(f);
        return c;
    };
    auto with_tunnel = [](Connection c, Tunnel t) {
        c.tunnels.push_back(t);
        return c;
    };
    // Each row changes one thing from a usable port at 9600 baud with 8 data bits and 1 stop bit,
    // so the refusal can only come from that. The blank port name is a space and a no-break space,
    // so the test for blank goes beyond ASCII.
    auto serial = [](std::string host, std::uint32_t baud, std::uint8_t data, std::uint8_t stop) {
        Connection c = of(Protocol::Serial, 20);
        c.host = std::move(host);
        c.serial.baud_rate = baud;
        c.serial.data_bits = data;
        c.serial.stop_bits = stop;
        return c;
    };
    struct Row {
        const char* name;
        Connection conn;
        // The chain is checked as if the connection were already saved: c20 is not in the store,
        // yet the loop and the missing host are reported with its name.
        std::string result;
    } rows[] = {
        {"folder before tunnels", with_tunnel(in_folder(ssh_entry(20), 7), bad), "store.folderMissing"},
        {"tunnels before jump chain", with_tunnel(ssh_entry(20, 99), bad), "tunnel.badPort port=0"},
        {"serial port blank", serial(" \u00A0", 9600, 8, 1), "serial.noPort"},
        {"serial data bits 9", serial("/dev/ttyS0", 9600, 9, 1), "serial.badOptions"},
        {"serial data bits 4", serial("/dev/ttyS0", 9600, 4, 1), "serial.badOptions"},
        {"serial stop bits 0", serial("/dev/ttyS0", 9600, 8, 0), "serial.badOptions"},
        {"serial stop bits 3", serial("/dev/ttyS0", 9600, 8, 3), "serial.badOptions"},
        {"serial baud 0", serial("/dev/ttyS0", 0, 8, 1), "serial.badOptions"},
        {"own jump host", ssh_entry(20, 20), "conn.jumpLoop name=c20"},
        {"missing jump host", ssh_entry(20, 99), "conn.jumpMissing name=c20"},
        {"rdp jump host", ssh_entry(20, 11), "conn.jumpNotSsh name=c11"},
    };
    // A refusal must leave both tree and file alone, so the tree is compared after each row and
    // the file's bytes at the end.
    const Tree before = store.tree();
    const std::string file_before = test::slurp(file);
    for (const auto& r : rows) {
        EXPECT_EQ(outcome(store.upsert_connection(r.conn)), r.result) << r.name;
        EXPECT_EQ(store.tree(), before) << r.name;
    }
    EXPECT_EQ(test::slurp(file), file_before);
}

TEST_F(StoreFixture, UpsertConnectionNormalisesAndKeepsPlaces) {
    ASSERT_TRUE(store.upsert_connection(ssh_entry(10)).ok());
    ASSERT_TRUE(store.upsert_connection(ssh_entry(11, 10)).ok());
    Connection rdp = of(Protocol::Rdp, 12);
    rdp.jump_host_id = test_id(10);
    // On an SSH connection this tunnel is refused for its port 0. With RDP the save succeeds, so
    // tunnels and jump host are dropped before they would be checked.
    rdp.tunnels = {{TunnelKind::Local, 0, "", 0}};
    ASSERT_TRUE(store.upsert_connection(rdp).ok());
    EXPECT_FALSE(store.connection(test_id(12))->jump_host_id);
    EXPECT_TRUE(store.connection(test_id(12))->tunnels.empty());

    Connection line = of(Protocol::Serial, 13);
    // Blanks are ignored only when testing for an empty port name; the name itself is stored as
    // typed. The port number has no meaning for a serial line and is set to 0.
    line.host = " /dev/ttyUSB0 ";
    line.port = 22;
    ASSERT_TRUE(store.upsert_connection(line).ok());
    EXPECT_EQ(store.connection(test_id(13))->port, 0);
    EXPECT_EQ(store.connection(test_id(13))->host, " /dev/ttyUSB0 ");

    // The jump host turns RDP: only the saved connection's own chain is checked.
    ASSERT_TRUE(store.upsert_connection(of(Protocol::Rdp, 10)).ok());
    EXPECT_EQ(store.tree().connections[0].protocol, Protocol::Rdp);
    EXPECT_EQ(store.tree().connections.size(), 4u);
    auto reopened = Store::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->tree(), store.tree());
}

TEST_F(StoreFixture, RemoveTakesSubfoldersTheirConnectionsAndJumpReferences) {
    for (auto f : {folder(1), folder(2, 1), folder(3, 2), folder(4)})
        ASSERT_TRUE(store.upsert_folder(f).ok());
    auto in = [](Connection c, int f) {
        c.folder_id = test_id(f);
        return c;
    };
    for (auto c :
         {in(ssh_entry(10), 3), in(ssh_entry(11), 4), in(ssh_entry(12), 1), ssh_entry(13, 10), ssh_entry(14, 11)})
        ASSERT_TRUE(store.upsert_connection(c).ok());

    auto removed = store.remove(test_id(2));
    ASSERT_TRUE(removed.ok());
    // remove returns the ids of the connections that went, not those of the folders. c13 survives
    // but loses its jump host c10, while c14 keeps its own because c11 lies outside folder 2.
    EXPECT_EQ(*removed, std::vector<Uuid>{test_id(10)});
    EXPECT_EQ(store.tree().folders, (std::vector<Folder>{folder(1), folder(4)}));
    EXPECT_FALSE(store.connection(test_id(13))->jump_host_id);
    EXPECT_EQ(store.connection(test_id(14))->jump_host_id, test_id(11));

    auto folder_one = store.remove(test_id(1));
    ASSERT_TRUE(folder_one.ok());
    EXPECT_EQ(*folder_one, std::vector<Uuid>{test_id(12)});
    auto conn = store.remove(test_id(11));
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(*conn, std::vector<Uuid>{test_id(11)});
    EXPECT_FALSE(store.connection(test_id(14))->jump_host_id);

    // The file is changed behind the store's back so that the last comparison can tell a rewrite
    // from a skipped save. The store writes its own tree and does not take over what the file
    // held.
    test::spit(file, "{\"folders\":[],\"connections\":[]}"); // unknown id: still rewritten
    const Tree before = store.tree();
    auto none = store.remove(test_id(77));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(store.tree(), before);
    EXPECT_EQ(test::slurp(file), dump_tree_pretty(before));
}

TEST_F(StoreFixture, MergeReplacesAppendsAndRepairsReferences) {
    ASSERT_TRUE(store.upsert_folder(folder(1)).ok());
    ASSERT_TRUE(store.upsert_connection(ssh_entry(10)).ok());
    ASSERT_TRUE(store.upsert_connection(ssh_entry(11)).ok());
    Tree in;
    Connection renamed = ssh_entry(10);
    renamed.name = "renamed";
    Connection lost_folder = ssh_entry(12);
    lost_folder.folder_id = test_id(50);
    Connection kept_folder = ssh_entry(13);
    kept_folder.folder_id = test_id(1);
    in.folders = {folder(5, 6), folder(6, 5), folder(7, 99)};
    in.connections = {renamed,
                      lost_folder,
                      kept_folder,
                      ssh_entry(14, 15),     // through c15 ...
                      of(Protocol::Rdp, 15), // ... which is no SSH host
                      ssh_entry(16, 14),     // fails only further out
                      ssh_entry(17, 10)};
    in.connections[4].jump_host_id = test_id(10); // a non-SSH jump host stays: merge applies no protocol rule
    ASSERT_TRUE(store.merge(in).ok());
    const Tree& t = store.tree();
    // c10 is replaced in its place, c11 is not in the merged tree and stays, and the other six
    // entries are new, which makes eight.
    ASSERT_EQ(t.connections.size(), 8u);
    EXPECT_EQ(t.connections[0].name, "renamed");
    EXPECT_EQ(t.connections[1].id, test_id(11));
    EXPECT_FALSE(t.connection(test_id(12))->folder_id);
    EXPECT_EQ(t.connection(test_id(13))->folder_id, test_id(1));
    // c14 loses its jump host because c15 is RDP. c16 loses its own too, though its chain would be
    // valid once c14's reference is gone: it is judged with that reference still in place.
    EXPECT_FALSE(t.connection(test_id(14))->jump_host_id);
    EXPECT_EQ(t.connection(test_id(15))->jump_host_id, test_id(10));
    EXPECT_FALSE(t.connection(test_id(16))->jump_host_id);
    EXPECT_EQ(t.connection(test_id(17))->jump_host_id, test_id(10));
    EXPECT_FALSE(t.folder(test_id(5))->parent_id); // first of the cycle loses its parent
    EXPECT_EQ(t.folder(test_id(6))->parent_id, test_id(5));
    EXPECT_FALSE(t.folder(test_id(7))->parent_id);
    auto reopened = Store::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->tree(), t);
}

// Each cycle of parents loses exactly the parent of its member listed first,
// wherever the walks start; folders that only lead into a cycle keep theirs.
TEST_F(StoreFixture, MergeCutsEachCycleAtItsFirstListedMember) {
    Store store(file);
    Tree in;
    in.folders = {folder(1, 3),               // leads into the cycle 3 -> 4 -> 5 -> 3
                  folder(4, 5), folder(2, 2), // a folder that is its own parent
                  folder(5, 3), folder(3, 4), folder(6, 7), folder(7, 6), folder(8, 1)};
    ASSERT_TRUE(store.merge(in).ok());
    const Tree& t = store.tree();
    // Folder 1 heads the list and its walk enters the cycle at 3, yet 4 is the one cut, as it is
    // listed before 5 and 3. Folder 1 is not a member of the cycle, so it keeps its parent.
    EXPECT_EQ(t.folder(test_id(1))->parent_id, test_id(3));
    EXPECT_FALSE(t.folder(test_id(4))->parent_id);
    EXPECT_FALSE(t.folder(test_id(2))->parent_id);
    EXPECT_EQ(t.folder(test_id(5))->parent_id, test_id(3));
    EXPECT_EQ(t.folder(test_id(3))->parent_id, test_id(4));
    EXPECT_FALSE(t.folder(test_id(6))->parent_id);
    EXPECT_EQ(t.folder(test_id(7))->parent_id, test_id(6));
    EXPECT_EQ(t.folder(test_id(8))->parent_id, test_id(1));
}

// A restored backup may nest folders thousands deep; merging it and then
// deleting its top folder take one pass over the tree each, not a walk to
// the root from every folder.
TEST_F(StoreFixture, DeepTreesMergeAndDeleteInLinearSteps) {
    Store store(file);
    // No time is measured here. At this depth a walk to the root from each folder would take about
    // 200 million parent steps (20000 times 20001, halved), against some 20000 for a single pass.
    constexpr int kDepth = 20000;
    Tree in;
    for (int i = 1; i <= kDepth; ++i)
        in.folders.push_back(i == 1 ? folder(i) : folder(i, i - 1));
    in.folders.push_back(folder(kDepth + 1)); // beside the chain, kept
    Connection deepest = ssh_entry(kDepth + 2);
    deepest.folder_id = test_id(kDepth);
    in.connections = {deepest, ssh_entry(kDepth + 3, kDepth + 2)};
    ASSERT_TRUE(store.merge(in).ok());
    ASSERT_EQ(store.tree().folders.size(), kDepth + 1u);
    auto removed = store.remove(test_id(1));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, std::vector<Uuid>{test_id(kDepth + 2)});
    ASSERT_EQ(store.tree().folders.size(), 1u);
    EXPECT_EQ(store.tree().folders[0].id, test_id(kDepth + 1));
    ASSERT_EQ(store.tree().connections.size(), 1u);
    EXPECT_FALSE(store.tree().connections[0].jump_host_id);
}

TEST_F(StoreFixture, HandEditedCyclesNeverHang) {
    Tree cyclic;
    cyclic.folders = {folder(1, 2), folder(2, 1), folder(3, 3)};
    cyclic.connections = {ssh_entry(10, 11), ssh_entry(11, 10)};
    cyclic.connections[0].folder_id = test_id(2);
    fs::create_directories(file.parent_path());
    test::spit(file, dump_tree_pretty(cyclic));
    auto s = Store::open(file);
    ASSERT_TRUE(s.ok()); // opened as it stands, not repaired
    EXPECT_EQ(s->tree(), cyclic);
    // The second argument is the ancestor looked for. From 1 the walk goes to 2 and back to 1, so
    // it must notice the repeat and answer false for 9; 2 is met on the way and gives true.
    EXPECT_FALSE(s->is_descendant_or_self(test_id(1), test_id(9)));
    EXPECT_TRUE(s->is_descendant_or_self(test_id(1), test_id(2)));
    EXPECT_EQ(outcome(s->upsert_folder(folder(4, 1))), "<ok>");
    EXPECT_EQ(names(s->tree().jump_chain(test_id(10))), "conn.jumpLoop name=c10");
    // Removing folder 1 takes 2, which lies under it through the cycle, and the new folder 4.
    // Folder 3 remains its own parent, so a delete does not repair cycles elsewhere in the tree.
    auto removed = s->remove(test_id(1));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, std::vector<Uuid>{test_id(10)});
    EXPECT_EQ(s->tree().folders, std::vector<Folder>{folder(3, 3)});
}

// A hand-edited tree may point at folders that are not there. Deleting such
// an id takes the folders whose parent chain passes through it, but never a
// connection only because its folderId names that missing folder.
TEST_F(StoreFixture, RemoveOfAnIdNamingNoFolderOnDanglingReferences) {
    Tree t;
    // Ids 8 and 9 name no folder. Folder 2 hangs from 9 and 3 from 2, so both go when 9 is
    // removed, taking c11 along; folder 4 hangs from 8 and stays.
    t.folders = {folder(2, 9), folder(3, 2), folder(4, 8)};
    auto in = [](Connection c, int f) {
        c.folder_id = test_id(f);
        return c;
    };
    t.connections = {in(ssh_entry(10), 9), in(ssh_entry(11), 3), ssh_entry(12, 11), in(ssh_entry(13), 4)};
    fs::create_directories(file.parent_path());
    test::spit(file, dump_tree_pretty(t));
    auto s = Store::open(file);
    ASSERT_TRUE(s.ok());
    auto removed = s->remove(test_id(9));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, std::vector<Uuid>{test_id(11)});
    EXPECT_EQ(s->tree().folders, std::vector<Folder>{folder(4, 8)});
    ASSERT_NE(s->connection(test_id(10)), nullptr);
    EXPECT_EQ(s->connection(test_id(10))->folder_id, test_id(9));
    EXPECT_FALSE(s->connection(test_id(12))->jump_host_id);
}

// Random small trees with dangling parents, dangling folder ids, repeated ids
// and cycles: the one-pass delete removes exactly what the walk-up rule names.
TEST_F(StoreFixture, RemoveMatchesTheWalkUpRuleOnRandomHandEditedTrees) {
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // One pick in four gives no id. The rest come from twelve ids, against at most six folders in
    // a tree, so dangling references are frequent, and the small range lets repeated ids and
    // cycles turn up as well.
    auto maybe_id = [&]() -> std::optional<Uuid> {
        if (pick(4) == 0) return std::nullopt;
        return test_id(1 + pick(12));
    };
    fs::create_directories(file.parent_path());
    for (int round = 0; round < 300; ++round) {
        Tree t;
        for (int i = pick(7); i > 0; --i)
            t.folders.push_back({test_id(1 + pick(12)), maybe_id(), "f"});
        for (int i = pick(7); i > 0; --i) {
            Connection c = ssh_entry(1 + pick(12));
            c.folder_id = maybe_id();
            if (pick(2)) c.jump_host_id = test_id(1 + pick(12));
            t.connections.push_back(c);
        }
        const Uuid id = test_id(1 + pick(12));

        // The expected result is worked out the slow way: a folder goes if the walk up its parents
        // meets the id, a connection if it has the id itself or lies in such a folder.
        // want_removed keeps the tree's order, on which the vector comparison below depends.
        std::vector<Uuid> want_removed;
        std::unordered_set<Uuid> gone_folders, gone_connections;
        for (const auto& f : t.folders)
            if (t.is_descendant_or_self(f.id, id)) gone_folders.insert(f.id);
        for (const auto& c : t.connections)
            if (c.id == id || (c.folder_id && gone_folders.count(*c.folder_id))) {
                want_removed.push_back(c.id);
                gone_connections.insert(c.id);
            }
        Tree want = t;
        std::erase_if(want.folders, [&](const Folder& f) { return gone_folders.count(f.id) > 0; });
        // Erasing goes by id, so a second connection with a removed id goes as well, even when its
        // own folder stays. want_removed does not list that one, as it holds just the entries that
        // matched themselves.
        std::erase_if(want.connections, [&](const Connection& c) { return gone_connections.count(c.id) > 0; });
        for (auto& c : want.connections)
            if (c.jump_host_id && gone_connections.count(*c.jump_host_id)) c.jump_host_id.reset();

        test::spit(file, dump_tree_pretty(t));
        auto s = Store::open(file);
        ASSERT_TRUE(s.ok());
        auto removed = s->remove(id);
        ASSERT_TRUE(removed.ok());
        ASSERT_EQ(*removed, want_removed) << "round " << round << ": " << dump_tree_pretty(t);
        ASSERT_EQ(s->tree(), want) << "round " << round << ": " << dump_tree_pretty(t);
    }
}

TEST_F(StoreFixture, FailedSavesKeepTheChangeInMemory) {
    // A file where the parent folder should be: the system error alone.
    test::spit(dir.path / "blocker", "x");
    Store blocked(dir.path / "blocker" / "connections.json");
    auto r1 = blocked.upsert_connection(ssh_entry(1));
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().user(), nullptr);
    // The call reports a failure but the connection is in the tree: a change that cannot be saved
    // is not rolled back in memory.
    EXPECT_NE(blocked.connection(test_id(1)), nullptr);

    // A directory at the temp path: "file.write" with the temp path.
    fs::create_directories(file.parent_path() / "connections.tmp");
    auto r2 = store.upsert_folder(folder(1));
    EXPECT_EQ(outcome(r2), "file.write path=" + (file.parent_path() / "connections.tmp").string());
    EXPECT_NE(store.tree().folder(test_id(1)), nullptr);
    fs::remove_all(file.parent_path() / "connections.tmp");

    // A non-empty directory at the target: "file.write" with the target; the tmp file stays.
    fs::create_directories(file / "inside");
    auto r3 = store.remove(test_id(1));
    EXPECT_EQ(outcome(r3), "file.write path=" + file.string());
    EXPECT_TRUE(store.tree().folders.empty());
    // The temp file was written and only moving it onto the target failed, since a file cannot
    // replace a directory.
    EXPECT_TRUE(fs::is_regular_file(file.parent_path() / "connections.tmp"));

    // The next successful save carries every change made meanwhile.
    fs::remove_all(file);
    ASSERT_TRUE(store.upsert_connection(ssh_entry(2)).ok());
    auto reopened = Store::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->tree(), store.tree());
}

namespace {

// The latest change as "r<revision> f:<ids> c:<ids> x:<removed ids>" (ids by
// their number), "whole" for a merge.
std::string change_of(const Store& s) {
    const StoreChange& c = s.last_change();
    // The last group of a UUID's text starts at offset 24. Read as a decimal number it loses its
    // leading zeros, so the id of c10 shows as 10.
    auto list = [](const std::vector<Uuid>& ids) {
        std::string out;
        for (const Uuid& id : ids)
            out += (out.empty() ? "" : ",") + std::to_string(std::stoll(id.str().substr(24)));
        return out;
    };
    if (c.whole) return "r" + std::to_string(c.revision) + " whole";
    return "r" + std::to_string(c.revision) + " f:" + list(c.folders) + " c:" + list(c.connections) +
           " x:" + list(c.removed);
}

} // namespace

TEST_F(StoreFixture, EachChangeMovesTheRevisionAndSaysWhatItTouched) {
    auto in = [](Connection c, int f) {
        c.folder_id = test_id(f);
        return c;
    };
    EXPECT_EQ(store.revision(), 0u);
    // The steps share one store and build on each other, so their order matters; the lambdas put
    // off the calls until the loop. The step called a rename saves folder 2 with the values it
    // already has, and the revision still moves.
    struct Step {
        const char* name;
        std::function<std::string()> run;
        std::string change; // after the step
    } steps[] = {
        {"a folder", [&] { return outcome(store.upsert_folder(folder(1))); }, "r1 f:1 c: x:"},
        {"a sub-folder", [&] { return outcome(store.upsert_folder(folder(2, 1))); }, "r2 f:2 c: x:"},
        {"a connection", [&] { return outcome(store.upsert_connection(in(ssh_entry(10), 2))); }, "r3 f: c:10 x:"},
        {"one jumping through it", [&] { return outcome(store.upsert_connection(ssh_entry(11, 10))); },
         "r4 f: c:11 x:"},
        {"a refused save changes nothing", [&] { return outcome(store.upsert_connection(ssh_entry(12, 99))); },
         "r4 f: c:11 x:"},
        {"a refused folder neither", [&] { return outcome(store.upsert_folder(folder(1, 2))); }, "r4 f: c:11 x:"},
        {"a rename in place", [&] { return outcome(store.upsert_folder(folder(2, 1))); }, "r5 f:2 c: x:"},
        {"a folder removed: below it, then the cleared jump host", [&] { return outcome(store.remove(test_id(1))); },
         "r6 f: c:11 x:1,2,10"},
        {"an unknown id still counts", [&] { return outcome(store.remove(test_id(77))); }, "r7 f: c: x:"},
        {"a merge may touch anything",
         [&] {
             return outcome(store.merge(Tree{{folder(3)}, {}}));
         },
         "r8 whole"},
    };
    std::string last;
    for (const auto& s : steps) {
        const std::string result = s.run();
        // Ties result and change together in both directions: a step that succeeds must move the
        // text, and a refused one must leave it as before, which is why the refused steps repeat
        // r4. last starts empty, so the first step counts as a change.
        EXPECT_EQ(result == "<ok>", s.change != last) << s.name << ": " << result;
        last = s.change;
        EXPECT_EQ(change_of(store), s.change) << s.name;
    }
    EXPECT_EQ(store.revision(), 8u);

    // A change whose save fails is in memory, so it counts.
    fs::create_directories(file.parent_path() / "connections.tmp");
    EXPECT_FALSE(store.upsert_connection(ssh_entry(13)).ok());
    EXPECT_EQ(change_of(store), "r9 f: c:13 x:");
}
