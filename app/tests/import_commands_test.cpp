// The import commands through handle_invoke on a real export file.
#include "support/command_fixture.hpp"

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

class ImportCommands : public CommandFixture {
protected:
    // The sample holds three sessions in two sections, and the tests rely on a preview giving two
    // items and one skipped entry. The subfolder line has a single backslash in the file,
    // Servers\Prod, and yields two nested folders. The stream is a temporary, so the file is
    // flushed and closed before its path is used. The path comes back already JSON-quoted, ready
    // to splice into raw arguments.
    std::string write_export() {
        auto path = tmp.path / "sessions.mxtsessions";
        std::ofstream(path) << "[Bookmarks]\nSubRep=\nImgNum=42\n"
                               "web=#109#0%10.0.0.5%%<default>%\n"
                               "[Bookmarks_1]\nSubRep=Servers\\Prod\n"
                               "desk=#91#4%Srv%3390%admin\n"
                               "ftp=#130#6%h%21\n";
        return json::quote(path.string());
    }
};

TEST_F(ImportCommands, SourcesAndRefusals) {
    EXPECT_EQ(call("import_sources", "{}").json, R"(["mobaxterm"])");
    EXPECT_EQ(call("import_preview", R"({"source":"putty","path":null})").json,
              R"({"parts":[{"code":"import.putty.unsupported","params":{}}]})");
    EXPECT_EQ(code_of(call("import_preview", R"({"source":"mobaxterm"})")), "import.noFile");
    auto missing = call("import_preview", R"({"source":"mobaxterm","path":"/no/such/file"})");
    EXPECT_EQ(code_of(missing), "file.read");
    // The part with the code and path must be followed by a text part, so the reply also carries
    // the detail of the failure.
    EXPECT_NE(missing.json.find(R"("params":{"path":"/no/such/file"}},{"text":)"), std::string::npos) << missing.json;
    EXPECT_FALSE(call("import_preview", R"({"source":"telnet","path":null})").ok);
    // An export far larger than any real one is refused instead of read.
    auto huge = tmp.path / "huge.mxtsessions";
    std::ofstream(huge) << "[Bookmarks]\n";
    // Growing the file to 16,777,217 bytes, one past 16 MiB, tests the limit at its edge without
    // writing the data.
    std::filesystem::resize_file(huge, (16u << 20) + 1);
    auto r = call("import_preview", R"({"source":"mobaxterm","path":)" + json::quote(huge.string()) + "}");
    EXPECT_EQ(code_of(r), "file.read");
    EXPECT_NE(r.json.find("16 MiB"), std::string::npos) << r.json;
}

TEST_F(ImportCommands, ApplyingTwiceMakesTwoRootsAndTheSecondPreviewMarksDuplicates) {
    const std::string args = R"({"source":"mobaxterm","path":)" + write_export() + "}";
    auto preview = ok_json("import_preview", args);
    ASSERT_EQ(preview["items"].size(), 2u);
    EXPECT_EQ(preview["skipped"].size(), 1u);
    EXPECT_FALSE(preview["items"][0]["duplicate"].get<bool>());

    // The previewed items go back unchanged, and the same string is applied both times. The padded
    // root name must come out trimmed.
    const std::string apply = R"({"items":)" + preview["items"].dump() + R"(,"rootName":"  Moba  "})";
    auto first = ok_json("import_apply", apply);
    // The root, then Servers and Prod below it.
    ASSERT_EQ(first["folders"].size(), 3u);
    EXPECT_EQ(first["folders"][0]["name"], "Moba");
    EXPECT_EQ(first["connections"].size(), 2u);
    EXPECT_EQ(first["vault"]["status"], "missing");

    auto again = ok_json("import_preview", args);
    EXPECT_TRUE(again["items"][0]["duplicate"].get<bool>());
    EXPECT_TRUE(again["items"][1]["duplicate"].get<bool>());
    auto second = ok_json("import_apply", apply);
    // The reply lists everything stored, not just what this call added: 3 + 3 folders and 2 + 2
    // connections. Index 3 is therefore the second root.
    EXPECT_EQ(second["folders"].size(), 6u);
    EXPECT_EQ(second["connections"].size(), 4u);
    EXPECT_NE(second["folders"][3]["id"], first["folders"][0]["id"]);
}

TEST_F(ImportCommands, ItemsNeedEveryKeyButKeyPath) {
    // The object is left open so that each call can finish it: the first lacks only keyPath, the
    // second lacks duplicate as well.
    const std::string item = R"({"folder":[],"name":"n","protocol":"ssh","host":"h","port":22,"username":"")";
    EXPECT_TRUE(call("import_apply", R"({"items":[)" + item + R"(,"notes":[],"duplicate":false}],"rootName":"r"})").ok);
    auto r = call("import_apply", R"({"items":[)" + item + R"(,"notes":[]}],"rootName":"r"})");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("duplicate"), std::string::npos) << r.json;
}

} // namespace
