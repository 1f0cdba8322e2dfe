/*
 * Checks the import of session exports by feeding small texts, files and hand-built items through
 * the import functions and comparing what comes out. Parser cases start from export text and
 * compare the preview's compact JSON, or the error, with an expected string; file cases write
 * bytes into a temporary directory first. Later cases follow an import to its end: a preview is
 * marked against the store's tree, its items are applied, and the store is opened again from disk.
 * The last group pins the ceilings on path depth, piece length and preview size, the sharing of
 * folder paths, and the byte counts that must equal the written JSON.
 */
#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "store/store.hpp"
#include "text/decode.hpp"
#include "json/value.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace qarn;
using qarn::test::outcome;
namespace fs = std::filesystem;

namespace {

// Folds both outcomes into one string, so a table row can hold either the expected JSON or the
// expected error text in the same field.
std::string preview_text(const Result<ImportPreview>& p) {
    return p.ok() ? json::dump_compact(import_preview_json(*p)) : p.error().display();
}

// Preview of one session line in a bookmarks section at the root.
std::string one_line(const std::string& line) { return preview_text(mobaxterm::parse("[Bookmarks]\n" + line + "\n")); }

// The name, host and user go between quotes without escaping, so they must need none. The key path
// and notes are pasted as raw JSON: pass null or a quoted, already escaped string for the first,
// and comma-separated quoted strings for the second.
std::string item_json(const std::string& name, const std::string& protocol, const std::string& host, int port,
                      const std::string& user, const std::string& key_path, const std::string& notes) {
    return R"({"items":[{"folder":[],"name":")" + name + R"(","protocol":")" + protocol + R"(","host":")" + host +
           R"(","port":)" + std::to_string(port) + R"(,"username":")" + user + R"(","keyPath":)" + key_path +
           R"(,"notes":[)" + notes + R"(],"duplicate":false}],"skipped":[]})";
}

// The counterpart of item_json for a preview whose one entry was skipped. Its arguments are not
// escaped either.
std::string skipped_json_text(const std::string& name, const std::string& kind, const std::string& reason) {
    return R"({"items":[],"skipped":[{"folder":[],"name":")" + name + R"(","kind":")" + kind + R"(","reason":")" +
           reason + R"("}]})";
}

// Holds its own quotes because item_json pastes it straight into the notes array; a second note is
// appended after a comma.
constexpr const char* kPw = R"("passwordNotImported")";

// Puts the byte-order mark first, then two bytes per character with a zero high byte: "a" becomes
// 61 00 in little-endian order and 00 61 in big-endian order.
std::string utf16(const std::string& utf8, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (unsigned char c : utf8) { // ASCII fixtures only
        out += little ? static_cast<char>(c) : '\0';
        out += little ? '\0' : static_cast<char>(c);
    }
    return out;
}

} // namespace

// The mark decides first: with a UTF-8 mark an invalid byte becomes U+FFFD, while without any mark
// the same kind of byte makes the whole text Latin-1. In the pair row, 3D D8 00 DE reads as D83D
// DE00, which combines to U+1F600.
TEST(DecodeTextTest, ByMarksAndValidity) {
    struct Row {
        const char* name;
        // Rows with zero bytes pass an explicit length, since a std::string built from a bare
        // literal ends at the first zero. Some literals are split because a hex escape would
        // otherwise take a following "a" or "b" as another digit.
        std::string bytes, text;
    } rows[] = {
        {"empty", "", ""},
        {"plain UTF-8", "añ中", "añ中"},
        {"Latin-1 when not UTF-8", "caf\xE9", "café"},
        {"one byte FF is Latin-1", "\xFF", "ÿ"},
        {"UTF-16 LE",
         std::string("\xFF\xFE"
                     "a\0\xE9\0",
                     6),
         "aé"},
        {"UTF-16 BE", std::string("\xFE\xFF\0a\x4E\x2D", 6), "a中"},
        {"UTF-16 odd byte dropped",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "a"},
        {"UTF-16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "😀"},
        {"UTF-16 lone surrogate",
         std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         "\uFFFDa"},
        {"UTF-16 lone low surrogate", std::string("\xFE\xFF\xDE\x00", 4), "\uFFFD"},
        {"UTF-8 mark then repair",
         "\xEF\xBB\xBF"
         "a\xFFz",
         "a\uFFFDz"},
        {"UTF-8 mark alone", "\xEF\xBB\xBF", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(text::decode_text(r.bytes), r.text) << r.name;
}

// The header match is exact in case and at the start of the line, but trailing blanks, a carriage
// return, a byte-order mark and zero bytes around the line are tolerated. A numbered section needs
// at least one ASCII digit and nothing else after the underscore.
TEST(MobaxtermTest, HeaderLines) {
    struct Row {
        std::string header;
        bool bookmarks;
    } rows[] = {
        {"[Bookmarks]", true},
        {"[Bookmarks_12]", true},
        {"[Bookmarks]   ", true},
        {"[Bookmarks]\r", true},
        {"\xEF\xBB\xBF[Bookmarks]", true},
        {std::string("\0[Bookmarks]\0", 13), true},
        {"[Bookmarks_]", false},
        {"[bookmarks]", false},
        {"  [Bookmarks]", false},
        {"[Bookmarks_1a]", false},
        {"[Bookmarks_\u0661]", false},
        {"[Bookmarks", false},
    };
    for (const auto& r : rows) {
        // The session line is the same for each row, so the header alone decides between one item
        // and an invalid export.
        std::string got = preview_text(mobaxterm::parse(r.header + "\nweb=#1#0%h\n"));
        EXPECT_EQ(got, r.bookmarks ? item_json("web", "ssh", "h", 22, "", "null", kPw) : "import.mobaxterm.invalid")
            << r.header;
    }
    // Another section ends the bookmarks; a header seen anywhere makes the file valid.
    EXPECT_EQ(preview_text(mobaxterm::parse("[Misc]\nweb=#1#0%h\n[Bookmarks_3]\n")), R"({"items":[],"skipped":[]})");
    // An empty pair of brackets counts as another section's header, so the session after it is
    // dropped while the file stays valid.
    EXPECT_EQ(preview_text(mobaxterm::parse("[Bookmarks]\n[]\nweb=#1#0%h\n")), R"({"items":[],"skipped":[]})");
    // A lone opening bracket is no header, so the section goes on and the session is kept.
    EXPECT_EQ(preview_text(mobaxterm::parse("[Bookmarks]\n[\nweb=#1#0%h\n")),
              item_json("web", "ssh", "h", 22, "", "null", kPw));
}

// A line ends in one of three ways: an item, a skipped entry with a reason, or nothing when it
// lacks the shape of a session. For example, "=#91#4%srv__DIEZE__1%3390%admin" has type 4, so it
// is RDP; the host unescapes to "srv#1", and the empty name takes the host's place.
TEST(MobaxtermTest, SessionLines) {
    struct Row {
        const char* name;
        // The type code is trimmed but then compared as text, so " 7 " is SFTP while "00" is not
        // type 0. The long runs of percent signs are empty fields between the username and the key
        // path. The ppkKey note depends on the file's extension in either case, and on the
        // protocol being SSH.
        std::string line, preview;
    } rows[] = {
        {"ssh with default user", "web=#109#0%10.0.0.5%%<default>%",
         item_json("web", "ssh", "10.0.0.5", 22, "", "null", kPw)},
        {"rdp named by its host", "=#91#4%srv__DIEZE__1%3390%admin",
         item_json("srv#1", "rdp", "srv#1", 3390, "admin", "null", kPw)},
        {"escapes and trimming", " a__PIPE__b =#1#0% h__PERCENT__x % 2222 % <none> ",
         item_json("a|b", "ssh", "h%x", 2222, "", "null", kPw)},
        {"ppk key file", "k=#1#0%h%22%u%%%%%%%%%%% C:\\Keys\\ID.PPK %x#y%z",
         item_json("k", "ssh", "h", 22, "u", R"("C:\\Keys\\ID.PPK")", std::string(kPw) + R"(,"ppkKey")")},
        {"openssh key file", "k=#1#0%h%22%u%%%%%%%%%%%~/.ssh/id",
         item_json("k", "ssh", "h", 22, "u", R"("~/.ssh/id")", kPw)},
        {"key file <none>", "k=#1#0%h%22%u%%%%%%%%%%%<none>", item_json("k", "ssh", "h", 22, "u", "null", kPw)},
        {"rdp never has a key", "k=#1#4%h%%u%%%%%%%%%%%x.ppk", item_json("k", "rdp", "h", 3389, "u", "null", kPw)},
        {"ssh without host", "=#1#0% %22", skipped_json_text("", "SSH", "noHost")},
        {"rdp without host", "desk=#1#4", skipped_json_text("desk", "RDP", "noHost")},
        {"sftp with spaces", "f=#1# 7 %h", skipped_json_text("f", "SFTP", "unsupportedType")},
        {"code 00", "f=#1#00%h", skipped_json_text("f", "#00", "unsupportedType")},
        {"code 16", "f=#1#16%h", skipped_json_text("f", "#16", "unsupportedType")},
        {"empty code", "f=#1#", skipped_json_text("f", "#", "unsupportedType")},
        {"escaped code not unescaped", "f=#1#__DIEZE__%h", skipped_json_text("f", "#__DIEZE__", "unsupportedType")},
        {"no second hash", "web=#109", R"({"items":[],"skipped":[]})"},
        {"value without hash", "web=0%h", R"({"items":[],"skipped":[]})"},
        {"icon number line", "ImgNum=#1#0%h", R"({"items":[],"skipped":[]})"},
        {"no equals sign", "#1#0%h", R"({"items":[],"skipped":[]})"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(one_line(r.line), r.preview) << r.name << ": " << r.line;
}

TEST(MobaxtermTest, FoldersAndOrder) {
    // The second section's path splits at backslashes into "Servers", "Prod", an empty piece, "
    // Web __PIPE__ " and a last empty piece. Empty pieces are dropped, and the remaining ones are
    // trimmed and unescaped, which leaves three levels.
    const std::string text = "[Bookmarks]\nSubRep=\nImgNum=42\nroot=#1#0%r\n"
                             "[Bookmarks_1]\nfirst=#1#0%a\nSubRep=Servers\\Prod\\\\ Web __PIPE__ \\\nsftp=#1#7%x\n"
                             "[Bookmarks_2]\nSubRep=Old\nSubRep=New\nlast=#1#4%c\n";
    auto p = mobaxterm::parse(text);
    ASSERT_TRUE(p.ok());
    // Four session lines give three items, because the SFTP session goes to the skipped list.
    ASSERT_EQ(p->items.size(), 3u);
    using Path = std::vector<std::string>;
    EXPECT_EQ(p->items[0].folder, Path{});
    EXPECT_EQ(p->items[1].name, "first"); // listed before SubRep, still in its folder
    EXPECT_EQ(p->items[1].folder, (Path{"Servers", "Prod", "Web |"}));
    // When a section names its folder twice, the later line wins.
    EXPECT_EQ(p->items[2].folder, Path{"New"});
    ASSERT_EQ(p->skipped.size(), 1u);
    // A skipped session keeps its folder path too, so the preview can show where it was.
    EXPECT_EQ(p->skipped[0].folder, (Path{"Servers", "Prod", "Web |"}));
}

// Text that gives no port from 1 to 65535 falls back to the protocol's default, 22 or 3389. One
// leading plus sign, surrounding blanks and any number of leading zeros are accepted, so the
// length of the text says nothing about its range: "000000000000000000002222" is 2222, but
// "065536" is too large.
TEST(MobaxtermTest, PortsAndTypeNames) {
    struct Row {
        std::string text;
        std::uint16_t ssh, rdp;
    } rows[] = {
        {"2222", 2222, 2222},
        {"+2222", 2222, 2222},
        {" 65535 ", 65535, 65535},
        {"1", 1, 1},
        {"0", 22, 3389},
        {"-22", 22, 3389},
        {"70000", 22, 3389},
        {"22a", 22, 3389},
        {"", 22, 3389},
        {"+", 22, 3389},
        {"++22", 22, 3389},
        {"0000022", 22, 22},
        {"002222", 2222, 2222},
        {"+0003390", 3390, 3390},
        {"000000000000000000002222", 2222, 2222},
        {"000", 22, 3389},
        {"065536", 22, 3389},
        {"99999999999999999999999", 22, 3389},
    };
    for (const auto& r : rows) {
        // The second argument chooses the RDP default; a valid port is the same for both
        // protocols.
        EXPECT_EQ(parse_port(r.text, false), r.ssh) << r.text;
        EXPECT_EQ(parse_port(r.text, true), r.rdp) << r.text;
    }
    // The position in this array is the type code, so the order matters: index 0 is SSH, 4 is RDP
    // and 7 is SFTP.
    const char* names[] = {"SSH",    "Telnet", "Rsh",   "XDMCP",   "RDP",     "VNC",  "FTP",    "SFTP",
                           "Serial", "File",   "Shell", "Browser", "Cygterm", "Mosh", "Aws S3", "WSL"};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(mobaxterm::type_name(std::to_string(i)), names[i]);
    // The first code past the table comes back as the code itself behind a hash, and so does a
    // known code written with a leading zero.
    EXPECT_EQ(mobaxterm::type_name("16"), "#16");
    EXPECT_EQ(mobaxterm::type_name("04"), "#04");
}

TEST(MobaxtermTest, FilesInEveryEncoding) {
    test::TempDir dir;
    const std::string ascii = "[Bookmarks]\r\nSubRep=Lab\r\nweb=#109#0%10.0.0.5%22%root%\r\n";
    const std::string expected = preview_text(mobaxterm::parse(ascii));
    // Without this guard, a parse that failed would give an error text as the expected value, and
    // the rows below could all match it without reading a session.
    ASSERT_NE(expected.find("10.0.0.5"), std::string::npos);
    struct Row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"utf-8", ascii},
        {"utf-8 with mark", "\xEF\xBB\xBF" + ascii},
        {"utf-16 le", utf16(ascii, true)},
        {"utf-16 be", utf16(ascii, false)},
    };
    for (const auto& r : rows) {
        fs::path p = dir.path / (std::string(r.name) + ".mxtsessions");
        test::spit(p, r.bytes);
        EXPECT_EQ(preview_text(mobaxterm::read_file(p)), expected) << r.name;
    }
    fs::path latin = dir.path / "latin1.mxtsessions";
    // The byte E9 is not valid UTF-8 here, so the file is read as Latin-1 and the name comes out
    // with its accent.
    test::spit(latin, "[Bookmarks]\ncaf\xE9=#1#0%h\n");
    auto p = mobaxterm::read_file(latin);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->items.at(0).name, "café");

    fs::path missing = dir.path / "none.ini";
    EXPECT_EQ(outcome(mobaxterm::read_file(missing)), "file.read path=" + missing.string());
    // The outcome text leaves the cause out, so its presence is checked apart.
    EXPECT_NE(mobaxterm::read_file(missing).error().cause(), nullptr);
    fs::path huge = dir.path / "huge.ini";
    test::spit(huge, "[Bookmarks]\n");
    // One byte over the limit must be refused; the resize below to exactly the limit must pass,
    // which pins the comparison at its edge. The zero bytes that fill the file do not make it
    // invalid, since the header stands on the first line.
    fs::resize_file(huge, mobaxterm::kMaxFileBytes + 1); // sparse: cheap to make
    EXPECT_EQ(test::chain_text(mobaxterm::read_file(huge).error()),
              "file.read path=" + huge.string() + " <- the file is larger than 16 MiB");
    fs::resize_file(huge, mobaxterm::kMaxFileBytes);
    EXPECT_TRUE(mobaxterm::read_file(huge).ok());
    // Neither a FIFO (which would wait for a writer) nor a device is read.
    const fs::path fifo = dir.path / "export.fifo";
    // No process ever opens the other end of this pipe, so a reader that opened it in blocking
    // mode would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
        auto r = mobaxterm::read_file(p);
        ASSERT_FALSE(r.ok());
        // The start and the reason are matched separately, so wording between them may vary.
        EXPECT_TRUE(test::chain_text(r.error()).starts_with("file.read path=" + p.string() + " <- "));
        EXPECT_NE(test::chain_text(r.error()).find("not a regular file"), std::string::npos);
    }
    // This file reads well but holds no bookmarks header, so the error is the parser's and not
    // file.read.
    test::spit(dir.path / "plain.ini", "[Session]\nweb=#1#0%h\n");
    EXPECT_EQ(outcome(mobaxterm::read_file(dir.path / "plain.ini")), "import.mobaxterm.invalid");
}

TEST(ImportTest, SourcesAndPreviewFailures) {
    // PuTTY is missing from the offered sources, though its name still parses further down; the
    // refusal comes when a preview is asked for.
    EXPECT_EQ(json::dump_compact(import_sources_json(available_import_sources())), R"(["mobaxterm"])");
    EXPECT_EQ(outcome(read_import_preview(ImportSource::Putty, fs::path("/x"))), "import.putty.unsupported");
    EXPECT_EQ(outcome(read_import_preview(ImportSource::Mobaxterm, std::nullopt)), "import.noFile");
    auto v = json::parse(R"("putty")");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(read_import_source(*v).take(), ImportSource::Putty);
}

TEST(ImportTest, ItemReader) {
    // Members stand in the writer's order, because the row uses this text both as input and as the
    // expected output.
    const std::string full = R"({"folder":["A"],"name":"n","protocol":"ssh","host":"h","port":22,"username":"u",)"
                             R"("keyPath":"k","notes":["passwordNotImported","ppkKey"],"duplicate":true})";
    // A missing key path reads as null and an unknown member is ignored, but notes and duplicate
    // are required. The bad note row lacks most fields, and still the unknown variant is the error
    // reported.
    struct Row {
        const char* name;
        std::string text, result;
    } rows[] = {
        {"full", full, full},
        {"no keyPath",
         R"({"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"","notes":[],"duplicate":false,"x":1})",
         R"({"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"","keyPath":null,"notes":[],"duplicate":false})"},
        {"no duplicate", R"({"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"","notes":[]})",
         "missing field `duplicate`"},
        {"no notes", R"({"folder":[],"name":"n","protocol":"rdp","host":"h","port":1,"username":"","duplicate":false})",
         "missing field `notes`"},
        {"bad note", R"({"notes":["other"]})",
         "unknown variant `other`, expected one of `passwordNotImported`, `ppkKey`"},
    };
    for (const auto& r : rows) {
        auto v = json::parse(r.text);
        ASSERT_TRUE(v.ok()) << r.name;
        auto item = read_import_item(*v);
        EXPECT_EQ(item.ok() ? json::dump_compact(import_item_json(*item)) : item.error().display(), r.result) << r.name;
    }
}

// Two entries match when host, port and username agree, with the host trimmed and compared without
// case and the username compared exactly. RDP does not match SSH, yet the SSH item for "/DEV/X"
// matches the saved serial connection, whose port is 0 and whose username is empty.
TEST(ImportTest, DuplicatesAreJudgedAgainstSavedConnectionsOnly) {
    Tree saved;
    auto conn = [](Protocol p, std::string host, std::uint16_t port, std::string user) {
        Connection c;
        c.protocol = p;
        c.host = std::move(host);
        c.port = port;
        c.username = std::move(user);
        return c;
    };
    saved.connections = {conn(Protocol::Ssh, "  Web.Example ", 22, "root"), conn(Protocol::Serial, "/dev/x", 0, ""),
                         conn(Protocol::Rdp, "desk", 3389, "Admin")};
    auto item = [](Protocol p, std::string host, std::uint16_t port, std::string user) {
        ImportItem i;
        i.protocol = p;
        i.host = std::move(host);
        i.port = port;
        i.username = std::move(user);
        return i;
    };
    ImportPreview p;
    p.items = {item(Protocol::Ssh, "web.example", 22, "root"), item(Protocol::Ssh, " WEB.EXAMPLE ", 22, "root"),
               item(Protocol::Ssh, "web.example", 22, "Root"), item(Protocol::Ssh, "web.example", 2222, "root"),
               item(Protocol::Rdp, "web.example", 22, "root"), item(Protocol::Ssh, "/DEV/X", 0, ""),
               item(Protocol::Rdp, "DESK", 3389, "Admin"),     item(Protocol::Rdp, "desk", 3389, "Admin")};
    p.items.push_back(p.items[3]); // an item like another item is no duplicate of it
    // Marks are set by comparison with the saved tree, so it must run after the last item is added
    // for the list below to line up.
    p.mark_duplicates(saved);
    std::vector<bool> dup;
    for (const auto& i : p.items)
        dup.push_back(i.duplicate);
    EXPECT_EQ(dup, (std::vector<bool>{true, true, false, false, false, true, true, true, false}));
}

TEST(ImportTest, BuildTreeAndApplyTwice) {
    ImportItem b, c, rdp;
    b.folder = {"A", "B"};
    b.name = "b";
    b.host = "hb";
    b.key_path = "~/.ssh/id";
    c = b;
    c.folder = {"A", "C"};
    c.name = "c";
    rdp.folder = {"a"};
    rdp.name = "r";
    rdp.protocol = Protocol::Rdp;
    rdp.port = 3389;
    rdp.key_path = "x.ppk";
    // Folders are created on first use, parents before children, and reused by later items: "A"
    // serves both b and c, while "a" differs in case and is new.
    Tree t = build_tree({b, c, rdp}, "Imported");
    ASSERT_EQ(t.folders.size(), 5u); // root, A, B, C, a (case makes a folder of its own)
    std::vector<std::string> names;
    for (const auto& f : t.folders)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Imported", "A", "B", "C", "a"}));
    const Uuid root = t.folders[0].id, a = t.folders[1].id;
    EXPECT_FALSE(t.folders[0].parent_id);
    EXPECT_EQ(t.folders[1].parent_id, root);
    EXPECT_EQ(t.folders[2].parent_id, a);
    EXPECT_EQ(t.folders[3].parent_id, a);
    EXPECT_EQ(t.folders[4].parent_id, root);
    ASSERT_EQ(t.connections.size(), 3u);
    EXPECT_EQ(t.connections[0].folder_id, t.folders[2].id);
    EXPECT_EQ(t.connections[0].ssh_auth, SshAuth::key("~/.ssh/id"));
    // The RDP item carries a key path as well, but it must not turn into key authentication.
    EXPECT_EQ(t.connections[2].ssh_auth, SshAuth::password());
    EXPECT_EQ(t.connections[2].rdp, RdpOptions{});
    EXPECT_NE(t.connections[0].id, t.connections[1].id);

    test::TempDir dir;
    const fs::path file = dir.path / "connections.json";
    test::spit(dir.path / "s.mxtsessions", "[Bookmarks]\nSubRep=Lab\nweb=#1#0%Web%22%root\ndesk=#1#4%desk\n");
    Store store(file);
    // The first round meets an empty store, so nothing is a duplicate. The second reads the same
    // file and finds both sessions saved. Marking must come before applying, or the first round
    // would match its own items.
    for (int round = 0; round < 2; ++round) {
        auto preview = read_import_preview(ImportSource::Mobaxterm, dir.path / "s.mxtsessions");
        ASSERT_TRUE(preview.ok());
        preview->mark_duplicates(store.tree());
        for (const auto& i : preview->items)
            EXPECT_EQ(i.duplicate, round == 1) << i.name;
        // The duplicate mark does not hold an item back: both rounds add their two connections,
        // which gives the four counted below. The blanks around the folder name are trimmed.
        ASSERT_TRUE(apply_import(store, preview->items, "  MobaXterm  ").ok());
    }
    ASSERT_EQ(store.tree().folders.size(), 4u); // two roots, each with its own "Lab"
    EXPECT_EQ(store.tree().folders[0].name, "MobaXterm");
    EXPECT_EQ(store.tree().folders[2].name, "MobaXterm");
    EXPECT_EQ(store.tree().connections.size(), 4u);
    // An import without items still creates its root folder, and trimming covers the ideographic
    // space U+3000 as well as the ASCII one.
    ASSERT_TRUE(apply_import(store, {}, " \u3000Empty ").ok());
    EXPECT_EQ(store.tree().folders.back().name, "Empty");
    // Opening the file anew shows that the applied imports reached the disk, not just the store in
    // memory.
    auto reopened = Store::open(file);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->tree(), store.tree());
}

namespace {

// Joins n numbered pieces with backslashes, so levels(3) gives L0\L1\L2. The numbers keep the
// pieces distinct.
std::string levels(std::size_t n, const std::string& piece = "L") {
    std::string path;
    for (std::size_t i = 0; i < n; ++i)
        path += (i ? "\\" : "") + piece + std::to_string(i);
    return path;
}

} // namespace

// Passing a ceiling fails the whole export, although its header and its session are valid. Length
// is counted in characters: 250 letters and five two-byte ones make 260 bytes but 255 characters,
// which is accepted. Empty pieces add no level, so 100,000 backslashes before three names still
// give three.
TEST(MobaxtermTest, FolderPathsBeyondTheCeilingsMakeTheExportInvalid) {
    struct Row {
        const char* name;
        std::string sub_rep;
        const char* cause; // empty: accepted
    } rows[] = {
        {"64 levels", levels(64), ""},
        {"65 levels", levels(65), "line 2: the folder path has more than 64 levels"},
        {"8,000 levels in a 16 KB file", levels(8000), "more than 64 levels"},
        {"2,000 pieces", levels(2000, "piece"), "more than 64 levels"},
        {"empty pieces do not count", std::string(100000, '\\') + levels(3), ""},
        {"a piece of 255 characters", std::string(250, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
        {"a piece of 256 characters", "A\\" + std::string(256, 'x'),
         "line 2: the folder path has a piece of 256 characters; at most 255 are accepted"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = mobaxterm::parse("[Bookmarks]\nSubRep=" + r.sub_rep + "\nweb=#109#0%10.0.0.5%22%root%\n");
        if (*r.cause == '\0') {
            ASSERT_TRUE(p.ok()) << p.error().debug();
            ASSERT_EQ(p->items.size(), 1u);
            continue;
        }
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(outcome(p), "import.mobaxterm.invalid");
        // Matching a part of the chain lets some rows give the full message with its line number
        // and others just the limit.
        EXPECT_NE(test::chain_text(p.error()).find(r.cause), std::string::npos) << test::chain_text(p.error());
    }
}

// All sessions of a section share its folder path: a preview of 5,000
// sessions under the deepest path allowed holds that path once.
TEST(MobaxtermTest, SessionsOfASectionShareOneFolderPath) {
    std::string text = "[Bookmarks]\nSubRep=" + levels(64, std::string(20, 'p')) + "\n";
    // Odd numbers make SSH sessions and even ones SFTP, so items and skipped entries come to 2,500
    // each and both lists are checked for sharing.
    for (int i = 0; i < 5000; ++i)
        text += "s" + std::to_string(i) + (i % 2 ? "=#109#0%host%22%root%\n" : "=#109#7%host%\n");
    auto p = mobaxterm::parse(text);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->items.size(), 2500u);
    ASSERT_EQ(p->skipped.size(), 2500u);
    // The address is compared, not the contents: equal copies of the path would pass a comparison
    // by value and still cost 5,000 times the memory.
    const std::vector<std::string>* shared = &p->items[0].folder.pieces();
    EXPECT_EQ(shared->size(), 64u);
    for (const auto& item : p->items)
        EXPECT_EQ(&item.folder.pieces(), shared);
    for (const auto& s : p->skipped)
        EXPECT_EQ(&s.folder.pieces(), shared);
}

// Items sent back by the page are not bound by the reader's ceilings: an
// item 50,000 levels deep is applied with one lookup per level, and the
// merge repairs references without walking each folder to the root.
TEST(ImportTest, DeepItemPathsApplyInLinearSteps) {
    ImportItem deep;
    std::vector<std::string> path;
    for (int i = 0; i < 50000; ++i)
        path.push_back("L" + std::to_string(i));
    deep.folder = path;
    deep.name = "deep";
    deep.host = "h";
    ImportItem sibling = deep;
    // The last level changes after the deep item has taken its path, so the two items share 49,999
    // levels and part at the last.
    path.back() = "other";
    sibling.folder = path;
    test::TempDir dir;
    Store store(dir.path / "connections.json");
    ASSERT_TRUE(apply_import(store, {deep, sibling}, "Imported").ok());
    const Tree& t = store.tree();
    ASSERT_EQ(t.folders.size(), 50002u); // root, 50,000 levels, and the sibling's last level
    // Index 0 is the root, so level i stands at index i and its parent just before it. The
    // sibling's folder comes last, and its parent is index 49999, the deepest shared level.
    for (std::size_t i = 1; i <= 50000; ++i)
        ASSERT_EQ(t.folders[i].parent_id, t.folders[i - 1].id) << i;
    EXPECT_EQ(t.folders[50001].parent_id, t.folders[49999].id);
    EXPECT_EQ(t.connections[0].folder_id, t.folders[50000].id);
    EXPECT_EQ(t.connections[1].folder_id, t.folders[50001].id);
}

// The preview repeats each session's folder path, so its size is bounded
// too: many sessions under a long path, or a whole 16 MiB of the shortest
// sessions, make the export invalid instead of a preview of gigabytes.
TEST(MobaxtermTest, APreviewBeyondItsCeilingMakesTheExportInvalid) {
    // Each path takes about 13 KB in the preview, so 2,000 sessions come to some 26 MB, although
    // the export itself is well under 1 MB.
    std::string deep = "[Bookmarks]\nSubRep=" + levels(64, std::string(200, 'p')) + "\n";
    for (int i = 0; i < 2000; ++i)
        deep += "s" + std::to_string(i) + "=#109#0%host%22%root%\n";
    std::string tiny = "[Bookmarks]\n";
    // Stopping 64 bytes short leaves room for the last line, so the text stays within the size a
    // file may have and the preview's ceiling is what refuses it.
    for (std::size_t i = 0; tiny.size() < mobaxterm::kMaxFileBytes - 64; ++i)
        tiny += std::to_string(i) + "=#1#0%h\n";
    std::string empty = "[Bookmarks]\n"; // the shortest line that makes an entry
    // Four bytes of input become a skipped entry of about 60 bytes in the JSON, the steepest
    // growth of the three texts.
    while (empty.size() < mobaxterm::kMaxFileBytes - 4)
        empty += "=##\n";
    // Pointers are listed because an initializer list of strings would copy them, two of which are
    // near 16 MiB.
    for (const std::string* text : {&deep, &tiny, &empty}) {
        auto p = mobaxterm::parse(*text);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(test::chain_text(p.error()),
                  "import.mobaxterm.invalid <- the preview of the sessions would be larger than 16 MiB");
    }
}

// The preview ceiling is kept as entries come, with sizes counted without
// writing them: each count must be the size the written preview has.
TEST(ImportTest, PreviewSizesAreCountedAsTheyAreWritten) {
    ImportItem plain;
    plain.name = "n";
    plain.host = "h";
    ImportItem odd = plain;
    // The folder pieces cover a quote, a backslash, control characters and multi-byte text, each
    // of which makes the written size differ from the number of characters.
    odd.folder = {"a\"b", "c\\d", std::string("\x01\t\n\x1f", 4), "\xc3\xa9\xe4\xb8\xad"};
    odd.name = "quote\" backslash\\ cr\r ff\f bs\b del\x7f";
    odd.protocol = Protocol::Rdp;
    odd.port = 65535;
    // Each invalid byte is written as U+FFFD, which takes three bytes, so counting the input's
    // bytes would come out too small.
    odd.username = "\xff\xfe broken UTF-8";
    odd.key_path = "C:\\keys\\id.ppk";
    odd.notes = {Note::PasswordNotImported, Note::PpkKey};
    odd.duplicate = true;
    // Together the three items have no, one and two notes, and no, one and four folder pieces, so
    // a separator counted wrongly shows up.
    ImportItem one_note = plain;
    one_note.notes = {Note::PasswordNotImported};
    one_note.folder = {"only"};
    for (const ImportItem* item : {&plain, &odd, &one_note})
        EXPECT_EQ(import_item_json_size(*item), json::dump_compact(import_item_json(*item)).size())
            << json::dump_compact(import_item_json(*item));
    // The first entry is left at its defaults, which checks the count with empty texts and an
    // empty folder.
    const std::vector<Skipped> skipped = {
        {},
        {odd.folder, odd.name, "#", SkipReason::UnsupportedType},
        {{"x"}, "", "Serial", SkipReason::NoHost},
    };
    for (const Skipped& s : skipped)
        EXPECT_EQ(skipped_json_size(s), json::dump_compact(skipped_json(s)).size()) << json::dump_compact(skipped_json(s));
}
