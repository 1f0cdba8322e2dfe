/*
 * Checks that connection trees survive the trip between JSON text and records, and that bad input
 * gives exact error texts. Small helpers build a minimal connection with chosen changes, read it
 * and write it back, so one string shows either the normalised result or the error. The reader
 * tests cover defaults, ranges, id spellings and positions, and compare the element-by-element
 * reader with a read of the whole document. The writer tests compare a golden file, repeated round
 * trips, and the direct text writers against dumps of the equivalent JSON documents.
 */
#include "model/model_json.hpp"
#include "json/value.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

using namespace qarn;
using qarn::test::outcome;

namespace {

// The quotes are part of the constant, so it can be spliced into JSON text as a finished string
// value.
constexpr const char* kId = "\"6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b\"";
// What the minimal connection looks like once written back, with each default filled in.
// Comparisons are on text, so the key order here matters as much as the values, and a changed
// default must be changed here too.
constexpr const char* kFull =
    R"({"id":"6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b","folderId":null,"name":"n","protocol":"ssh","host":"h",)"
    R"("port":22,"username":"u","sshAuth":{"kind":"password"},"rdp":{"width":1280,"height":800,"domain":null},)"
    R"("jumpHostId":null,"tunnels":[],"serial":{"baudRate":9600,"dataBits":8,"parity":"none","stopBits":1,)"
    R"("flowControl":"none"}})";

// The minimal connection object with some members replaced, added (value
// given) or removed (value nullptr), keeping the minimal key order.
std::string conn(std::vector<std::pair<std::string, const char*>> changes = {}) {
    // This order decides the columns in the position tests and which missing field the reader
    // names, so moving a member changes expected texts.
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", kId},       {"name", "\"n\""}, {"protocol", "\"ssh\""},
        {"host", "\"h\""}, {"port", "22"},    {"username", "\"u\""}};
    for (auto& change : changes) {
        const std::string& key = change.first;
        const char* value = change.second;
        auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == key; });
        // A null pointer removes the member, while the text "null" stores a JSON null. The reader
        // treats the two differently: an absent rdp gets its default, a null one is an error.
        // Removing a member that is not there does nothing.
        if (!value) {
            if (it != members.end()) members.erase(it);
        } else if (it != members.end()) {
            // Replacing in place keeps the member's position, and with it the columns that the
            // position tests expect.
            it->second = value;
        } else {
            members.emplace_back(key, value);
        }
    }
    std::string out = "{";
    // A comma is added once the text is longer than the opening brace. Values go in unescaped,
    // which lets the "duplicate member" row pass "a","name":"b" as one value and so produce a
    // second name key.
    for (const auto& [k, v] : members)
        out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
    return out + "}";
}

// The connection written back compactly, or the reader's error.
std::string read_back(const std::string& text, json::Positions pos = json::Positions::Off) {
    // With positions off, error texts carry no line and column suffix, so the rows can state the
    // bare message.
    auto v = json::parse(text, pos);
    if (!v.ok()) return v.error().display();
    auto c = read_connection(*v);
    return c.ok() ? json::dump_compact(connection_json(*c)) : c.error().display();
}

std::string with_member(const char* key, const char* value) {
    std::string full = kFull;
    // The ordered variant keeps the keys as they stand in kFull; the plain nlohmann type would
    // sort them and no text would match. Assigning to an existing key leaves it in its place.
    auto j = nlohmann::ordered_json::parse(full);
    j[key] = nlohmann::ordered_json::parse(value);
    return j.dump();
}

} // namespace

// Each row alters the minimal object and expects either the full JSON or an error. Defaults apply
// to absent members only: null is accepted for folderId but refused for sshAuth, rdp, tunnels and
// serial. Once rdp or serial is present, a lone width or an empty object is an error, not a
// partial default. Ports are integers that fit 16 bits, so 0 reads, 65536 does not, and 22.0 fails
// by type. Ids may be upper case, unhyphenated, in braces or a URN, and are written back lower
// case with hyphens.
TEST(ModelReaderTest, ConnectionRules) {
    struct Row {
        const char* name;
        std::string text;
        std::string result; // compact JSON written back, or the error text
    } rows[] = {
        {"minimal object gets every default", conn(), kFull},
        {"folderId null is top level", conn({{"folderId", "null"}}), kFull},
        {"port 0 reads", conn({{"port", "0"}}), with_member("port", "0")},
        {"port 65536", conn({{"port", "65536"}}), "invalid value: integer `65536`, expected u16"},
        {"port -1", conn({{"port", "-1"}}), "invalid value: integer `-1`, expected u16"},
        {"port 22.0", conn({{"port", "22.0"}}), "invalid type: floating point `22.0`, expected u16"},
        {"port as string", conn({{"port", "\"22\""}}), "invalid type: string \"22\", expected u16"},
        {"null sshAuth", conn({{"sshAuth", "null"}}), "invalid type: null, expected internally tagged enum SshAuth"},
        {"null rdp", conn({{"rdp", "null"}}), "invalid type: null, expected struct RdpOptions"},
        {"null tunnels", conn({{"tunnels", "null"}}), "invalid type: null, expected a sequence"},
        {"null serial", conn({{"serial", "null"}}), "invalid type: null, expected struct SerialOptions"},
        {"null name", conn({{"name", "null"}}), "invalid type: null, expected a string"},
        {"first missing key in key order", conn({{"name", nullptr}, {"host", nullptr}}), "missing field `name`"},
        {"missing username", conn({{"username", nullptr}}), "missing field `username`"},
        {"rdp width alone", conn({{"rdp", R"({"width":1})"}}), "missing field `height`"},
        {"empty serial", conn({{"serial", "{}"}}), "missing field `baudRate`"},
        {"rdp domain kept", conn({{"rdp", R"({"domain":"CORP","height":2,"width":1})"}}),
         with_member("rdp", R"({"width":1,"height":2,"domain":"CORP"})")},
        {"serial bits above u8",
         conn({{"serial", R"({"baudRate":1,"dataBits":256,"parity":"odd","stopBits":1,"flowControl":"none"})"}}),
         "invalid value: integer `256`, expected u8"},
        {"serial parity upper case",
         conn({{"serial", R"({"baudRate":1,"dataBits":7,"parity":"ODD","stopBits":1,"flowControl":"none"})"}}),
         "unknown variant `ODD`, expected one of `none`, `odd`, `even`"},
        {"serial full",
         conn(
             {{"serial", R"({"flowControl":"hardware","baudRate":115200,"dataBits":7,"parity":"even","stopBits":2})"}}),
         with_member("serial",
                     R"({"baudRate":115200,"dataBits":7,"parity":"even","stopBits":2,"flowControl":"hardware"})")},
        {"key without path", conn({{"sshAuth", R"({"kind":"key"})"}}), "missing field `path`"},
        {"password ignores path", conn({{"sshAuth", R"({"kind":"password","path":5})"}}), kFull},
        {"path before kind", conn({{"sshAuth", R"({"path":"~/.ssh/id","kind":"key"})"}}),
         with_member("sshAuth", R"({"kind":"key","path":"~/.ssh/id"})")},
        {"vault key", conn({{"sshAuth", R"({"keyId":"{6F1C2B9E-4D3A-4E8F-9A1B-2C3D4E5F6A7B}","kind":"vaultKey"})"}}),
         with_member("sshAuth", R"({"kind":"vaultKey","keyId":"6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b"})")},
        {"vault key without id", conn({{"sshAuth", R"({"kind":"vaultKey","path":"x"})"}}), "missing field `keyId`"},
        {"auth without kind", conn({{"sshAuth", R"({"path":"x"})"}}), "missing field `kind`"},
        {"auth kind twice", conn({{"sshAuth", R"({"kind":"key","kind":"key","path":"x"})"}}), "duplicate field `kind`"},
        {"auth kind unknown", conn({{"sshAuth", R"({"kind":"Key"})"}}),
         "unknown variant `Key`, expected one of `password`, `key`, `vaultKey`"},
        {"protocol upper case", conn({{"protocol", "\"SSH\""}}),
         "unknown variant `SSH`, expected one of `ssh`, `rdp`, `serial`"},
        {"duplicate member", conn({{"name", "\"a\",\"name\":\"b\""}}), "duplicate field `name`"},
        {"unknown key dropped", conn({{"colour", R"({"deep":[1,{"x":null}]})"}}), kFull},
        {"id upper case", conn({{"id", "\"6F1C2B9E-4D3A-4E8F-9A1B-2C3D4E5F6A7B\""}}), kFull},
        {"id without hyphens", conn({{"id", "\"6f1c2b9e4d3a4e8f9a1b2c3d4e5f6a7b\""}}), kFull},
        {"id in braces", conn({{"id", "\"{6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b}\""}}), kFull},
        {"id as urn", conn({{"id", "\"URN:UUID:6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b\""}}), kFull},
        {"id malformed", conn({{"id", "\"6f1c2b9e-4d3a\""}}),
         "invalid value: string \"6f1c2b9e-4d3a\", expected a UUID"},
        {"jump host upper case", conn({{"jumpHostId", "\"6F1C2B9E4D3A4E8F9A1B2C3D4E5F6A7B\""}}),
         with_member("jumpHostId", kId)},
        {"not an object", "[1]", "invalid type: sequence, expected struct Connection"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(read_back(r.text), r.result) << r.name << "\n  " << r.text;
}

TEST(ModelReaderTest, FolderAndTreeRules) {
    struct Row {
        const char* name;
        std::string text;
        std::string result;
    } rows[] = {
        {"empty object", "{}", "missing field `folders` at line 1 column 2"},
        {"two empty lists", "{\"folders\": [], \"connections\": []}\n\t ", R"({"folders":[],"connections":[]})"},
        {"trailing text", R"({"folders":[],"connections":[]} x)", "trailing characters at line 1 column 33"},
        {"null list", R"({"folders":null,"connections":[]})",
         "invalid type: null, expected a sequence at line 1 column 12"},
        {"folder absent parent",
         R"({"connections":[],"folders":[{"name":"f","id":"6f1c2b9e4d3a4e8f9a1b2c3d4e5f6a7b"}]})",
         R"({"folders":[{"id":"6f1c2b9e-4d3a-4e8f-9a1b-2c3d4e5f6a7b","parentId":null,"name":"f"}],"connections":[]})"},
        {"folder without name",
         "{\"folders\":[\n  {\"id\":" + std::string(kId) + ",\"parentId\":null}\n],\"connections\":[]}",
         "missing field `name` at line 2 column 63"},
        {"connection error carries its position",
         "{\"folders\":[],\"connections\":[\n" + conn({{"protocol", "\"SSH\""}}) + "]}",
         "unknown variant `SSH`, expected one of `ssh`, `rdp`, `serial` at line 2 column 68"},
    };
    for (const auto& r : rows) {
        auto t = parse_tree(r.text);
        EXPECT_EQ(t.ok() ? json::dump_compact(tree_json(*t)) : t.error().display(), r.result) << r.name;
    }
    // A command argument is parsed without positions: the same text, no suffix.
    EXPECT_EQ(read_back(conn({{"host", nullptr}}), json::Positions::On), "missing field `host` at line 1 column 98");
    // With positions on, column 98 was the closing brace of this same object, the last character
    // of its single line.
    EXPECT_EQ(read_back(conn({{"host", nullptr}})), "missing field `host`");
}

namespace {

// The golden file holds this tree, so a change to any value here needs that file regenerated. The
// values aim at the writer's harder cases: quotes, a backslash, a tab, a control character,
// characters of two to four bytes, a nested folder, connections without a folder, and all three
// protocols.
Tree sample_tree() {
    auto id = test::test_id;
    Tree t;
    t.folders.push_back({id(1), std::nullopt, "Produção"});
    t.folders.push_back({id(2), id(1), "Web \"edge\" \\ 中文"});
    Connection bastion;
    bastion.id = id(10);
    bastion.folder_id = id(1);
    bastion.name = "bastion";
    bastion.host = "bastion.example.org";
    bastion.port = 22;
    bastion.username = "ops";
    bastion.ssh_auth = SshAuth::key("~/.ssh/id_ed25519");
    // The copy carries over the protocol, port and username of bastion; just the members set below
    // differ.
    Connection web = bastion;
    web.id = id(11);
    web.folder_id = id(2);
    web.name = "web 😀";
    web.host = "10.0.0.5";
    web.ssh_auth = SshAuth::vault_key(id(99));
    web.jump_host_id = id(10);
    // The dynamic tunnel has an empty target host and port 0, which must come through the round
    // trip as they are.
    web.tunnels = {{TunnelKind::Local, 8080, "localhost", 80}, {TunnelKind::Dynamic, 1080, "", 0}};
    Connection desk;
    desk.id = id(12);
    desk.name = "desk";
    desk.protocol = Protocol::Rdp;
    desk.host = "desk.lan";
    desk.port = 3389;
    desk.username = "Administrator";
    desk.rdp = {1920, 1080, "CORP"};
    Connection line;
    line.id = id(13);
    line.name = "console\ttab\x01";
    line.protocol = Protocol::Serial;
    line.host = "/dev/ttyUSB0";
    line.serial = {115200, 7, Parity::Even, 2, FlowControl::Software};
    t.connections = {bastion, web, desk, line};
    return t;
}

} // namespace

// The file is read list element by list element; what it answers, error
// and position included, is what reading the whole document first answers.
TEST(ModelReaderTest, ElementByElementReadEqualsTheWholeDocumentRead) {
    const std::string folder = std::string(R"({"id":)") + kId + R"(,"parentId":null,"name":"f"})";
    const std::string bad_folder = std::string(R"({"id":)") + kId + R"(,"parentId":null})";
    const std::string bad_conn = conn({{"protocol", "\"SSH\""}});
    // With the object and the connections list already open, the text reaches kMaxDepth + 2 levels
    // and stops without closing them, so both readers must give the same error for overly deep,
    // unfinished input.
    std::string deep = "{\"folders\":[], \"connections\":[";
    for (int i = 0; i < json::kMaxDepth; ++i)
        deep += "[";
    // No expected results are listed, because the whole-document read supplies them. Several rows
    // hold two faults in either order, to check which one is reported. In the row ending in ",}"
    // the folder lacks its name, yet the syntax error must win, since a whole parse fails before
    // any record is read. The "extra" row checks that a nested connections key is not mistaken for
    // the real list.
    const std::vector<std::string> texts = {
        "{}", "[]", "null", "{\"folders\":[],\"connections\":[]}",
        R"({"connections":[],"folders":[)" + folder + "," + folder + "]}",
        R"({"folders":5,"connections":[)" + bad_conn + "]}",
        R"({"connections":[)" + bad_conn + R"(],"folders":5})",
        R"({"folders":[)" + bad_folder + R"(],"connections":[)" + bad_conn + "]}",
        R"({"connections":[)" + bad_conn + R"(],"folders":[)" + bad_folder + "]}",
        R"({"folders":[)" + bad_folder + R"(],"connections":[)" + conn() + ",}",
        R"({"folders":[)" + folder + R"(],"folders":[]})",
        R"({"folders":[],"extra":{"connections":[1]},"connections":[)" + conn() + "]}",
        R"({"folders":[],"connections":[)" + conn() + "," + conn() + "] x",
        R"({"folders":[],"connections":[)" + conn() + ", 7]}",
        R"({"folders":[]})", R"({"folders": [ ] , "connections" : [ )" + conn() + " ] }",
        deep,
    };
    for (const auto& text : texts) {
        // Positions must be on here, because the errors of parse_tree include them and the texts
        // are compared in full.
        auto whole = json::parse(text, json::Positions::On);
        // If parsing fails, its error becomes the expected result and read_tree is not called.
        auto want = whole.ok() ? read_tree(*whole) : Result<Tree>(std::move(whole).take_error());
        auto got = parse_tree(text);
        // Both outcomes become text, so one comparison covers the tree's contents on success and
        // the message with its position on failure.
        auto shown = [](const Result<Tree>& r) { return r.ok() ? json::dump_compact(tree_json(*r)) : r.error().display(); };
        EXPECT_EQ(shown(got), shown(want)) << text.substr(0, 200);
    }
}

TEST(ModelWriterTest, PrettyTreeMatchesGoldenFile) {
    const std::string golden = std::string(QARN_TEST_DATA_DIR) + "/tree_pretty.json";
    const std::string text = dump_tree_pretty(sample_tree());
    // Setting the variable to a non-empty value overwrites the golden file before the comparison,
    // which then compares the text with itself. Such a run therefore proves nothing about the
    // output; the difference in the file has to be read by a person.
    if (const char* regen = std::getenv("QARN_REGENERATE_GOLDEN"); regen && *regen) test::spit(golden, text);
    EXPECT_EQ(text, test::slurp(golden)) << "regenerate with QARN_REGENERATE_GOLDEN=1 after checking the change";
    // The golden text must also read back to an equal tree, so a regenerated file that loses data
    // still fails.
    auto back = parse_tree(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, sample_tree());
}

TEST(ModelWriterTest, EmptyTreeAndProtocolForms) {
    // Empty lists stay on one line as [] even in the pretty form.
    EXPECT_EQ(dump_tree_pretty({}), "{\n  \"folders\": [],\n  \"connections\": []\n}");
    EXPECT_EQ(json::dump_compact(tree_json({})), R"({"folders":[],"connections":[]})");
    EXPECT_EQ(json::dump_compact(protocol_json(Protocol::Serial)), "\"serial\"");
}

TEST(ModelWriterTest, WriteReadWriteIsByteIdentical) {
    Tree t = sample_tree();
    std::string every_control;
    // Collects the control characters 0x01 to 0x1f. Zero is left to the folder name below, which
    // needs an explicit length.
    for (char c = 1; c < 0x20; ++c)
        every_control += c;
    t.connections[0].name = "Zürich ÅÄÖ ß ﷽ 𝔘 \x7f" + every_control + "\"\\/";
    // The length 8 counts the zero byte; without it the string would end after "nul".
    t.folders[0].name = std::string("nul\0byte", 8);
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, and the braced list needs a single one.
    for (auto dump : {+[](const Tree& x) { return dump_tree_pretty(x); },
                      +[](const Tree& x) { return json::dump_compact(tree_json(x)); }}) {
        const std::string first = dump(t);
        auto back = parse_tree(first);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, t);
        // Equal trees do not prove equal text. The second dump has to match the first byte for
        // byte, which also covers key order, spacing and escapes.
        EXPECT_EQ(dump(*back), first);
    }
}

// The writers that go straight into text give the library's dump of the same
// records, on random records with every auth kind, tunnels, nulls, control
// characters, non-ASCII and ill-formed UTF-8.
TEST(ModelWriterTest, StraightWritersEqualTheDumpsOfTheDocuments) {
    // A fixed seed makes the generator give the same sequence on each run, so a failure can be
    // repeated. Adding or removing a draw shifts the records that follow it.
    std::mt19937 rng(52);
    // Two entries are not valid UTF-8: 0xff and 0xfe cannot occur in it, and 0xe2 0x82 is a
    // three-byte character cut after two. They are only written, not read back, so the test asks
    // just that both writers treat them alike.
    const std::vector<std::string> texts = {"",
                                            "web-01",
                                            "Zürich ÅÄÖ",
                                            "quote \" back \\ slash",
                                            "tab\tnew\nline",
                                            std::string("nul\0x", 5),
                                            "\x01\x1f\x7f",
                                            "bad \xff\xfe utf-8",
                                            "cut \xe2\x82",
                                            "𝔘 ﷽"};
    auto text = [&] { return texts[rng() % texts.size()]; };
    // Ids come from 0 to 999, so they may repeat, and a parent or jump host may name nothing in
    // the tree. Writing does not need them to resolve.
    auto id = [&] { return test::test_id(static_cast<int>(rng() % 1000)); };
    auto maybe_id = [&] { return rng() % 2 ? std::optional<Uuid>(id()) : std::nullopt; };
    Tree t;
    for (int i = 0; i < 40; ++i)
        t.folders.push_back({id(), maybe_id(), text()});
    for (int i = 0; i < 200; ++i) {
        Connection c;
        c.id = id();
        c.folder_id = maybe_id();
        c.name = text();
        // The remainder gives 0 to 2. A protocol numbered 3 would not be drawn until the divisor
        // grows, and the same goes for the other enums cast below.
        c.protocol = static_cast<Protocol>(rng() % 3);
        c.host = text();
        // The cast keeps the low 16 bits, so ports cover the full range from 0 to 65535.
        c.port = static_cast<std::uint16_t>(rng());
        c.username = text();
        const unsigned auth = rng() % 3;
        c.ssh_auth = auth == 0 ? SshAuth::password() : auth == 1 ? SshAuth::key(text()) : SshAuth::vault_key(id());
        c.rdp = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                 rng() % 2 ? std::optional<std::string>(text()) : std::nullopt};
        c.jump_host_id = maybe_id();
        // The count is drawn once, before the first pass, and gives zero to two tunnels, so empty
        // lists are covered too.
        for (unsigned n = rng() % 3; n > 0; --n)
            c.tunnels.push_back({static_cast<TunnelKind>(rng() % 3), static_cast<std::uint16_t>(rng()), text(),
                                 static_cast<std::uint16_t>(rng())});
        // The data and stop bits can be any byte, such as 200, since the comparison concerns how
        // numbers are written and not whether a serial line could use them.
        c.serial = {static_cast<std::uint32_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<Parity>(rng() % 3),
                    static_cast<std::uint8_t>(rng()), static_cast<FlowControl>(rng() % 3)};
        t.connections.push_back(std::move(c));
    }
    EXPECT_EQ(dump_tree_pretty(t), json::dump_pretty(tree_json(t)));
    // These cover an empty tree and trees with one list empty, where commas, line breaks and the
    // short [] form are easiest to get wrong.
    for (const Tree& part : {Tree{}, Tree{t.folders, {}}, Tree{{}, {t.connections[0]}}})
        EXPECT_EQ(dump_tree_pretty(part), json::dump_pretty(tree_json(part)));
    std::string compact;
    json::Out out(compact, json::Out::Style::Compact);
    // Both lists and an empty object become elements of one outer array. This checks that the
    // writers also work outside a tree and that the commas between neighbouring values come out
    // right.
    out.begin_array();
    write_folders(out, t.folders);
    write_connections(out, t.connections);
    out.begin_object();
    out.end_object();
    out.end_array();
    // The same three elements in the same order, built as a document; a change to the calls above
    // must be mirrored here.
    json::Json doc =
        json::Json::array({folders_json(t.folders), connections_json(t.connections), json::Json::object()});
    EXPECT_EQ(compact, json::dump_compact(doc));
}
