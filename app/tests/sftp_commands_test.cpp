// The six SFTP commands through the dispatcher, on a session opened with
// ssh_open against the sshd fixture; progress goes to a recording channel.
#include "sshd/sshd.hpp"
#include "sshd/suite_sshd.hpp"
#include "support/command_fixture.hpp"

#include <sys/stat.h>

#include <fstream>

namespace qarn::testing {
namespace {

constexpr const char* kTargetId = "11111111-1111-4111-8111-111111111111";
// The empty second iterator marks the end of the stream. A file that cannot be opened reads as an
// empty string, so a comparison with expected text fails.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Shaped like a session id, but no test opens a session under it.
constexpr const char* kNoSession = "99999999-9999-4999-8999-999999999999";

// Each test works on its own session: SetUp opens it and keeps its id, and TearDown closes it. The
// base SetUp runs first because adding the connection and calling commands rely on the fixture it
// prepares.
class SftpCommandsTest : public test::SuiteSshd<SftpCommandsTest, CommandFixture> {
  protected:
    void SetUp() override {
        CommandFixture::SetUp();
        Connection c = make_connection(kTargetId, "target");
        c.host = "127.0.0.1";
        c.port = s_server->port();
        c.username = test::Sshd::user();
        add_connection(c);
        auto events = std::make_shared<FakeChannel>();
        nlohmann::json args = {{"connectionId", kTargetId}, {"secret", test::Sshd::password()}, {"remember", false},
                               {"cols", 80}, {"rows", 24}, {"onEvent", services.add_channel(events)}};
        auto r = call("ssh_open", args.dump());
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, then with
        // an empty id.
        ASSERT_TRUE(r.ok) << r.json;
        // The reply is a JSON string; parsing it removes the quotes.
        id = nlohmann::json::parse(r.json).get<std::string>();
        ::chmod(remote.path.c_str(), 0755);
        // The folder was made by the test process, while the session acts as the sshd user.
        // Without the change of owner that user could not create or delete entries in it under
        // mode 0755.
        test::run_command("chown " + std::string(test::Sshd::user()) + " " + remote.path.string());
    }
    // The session is closed before the base TearDown, while the fixture can still dispatch calls.
    void TearDown() override {
        call("session_close", nlohmann::json{{"sessionId", id}}.dump());
        CommandFixture::TearDown();
    }
    // The first part's code of a failed reply.
    static std::string code(const Replied& r) {
        auto j = nlohmann::json::parse(r.json);
        // A first part without a code yields "text", so the comparison fails with a readable value
        // instead of throwing.
        return j.at("parts").at(0).value("code", "text");
    }
    static std::string path_param(const Replied& r) {
        return nlohmann::json::parse(r.json).at("parts").at(0).at("params").value("path", "");
    }

    std::string id;
    TempDir remote;
    TempDir local;
};

// One file makes a round trip, and each step needs what the one before it left: the folder, the
// upload, the new name, the download and then the removal.
TEST_F(SftpCommandsTest, ListTransferAndOperations) {
    std::string dir = remote.path.string();
    EXPECT_EQ(call("sftp_mkdir", nlohmann::json{{"sessionId", id}, {"dir", dir}, {"name", "made"}}.dump()).json, "null");
    {
        // The inner scope closes the stream, so all 5 bytes are in the file before the upload
        // reads it.
        std::ofstream f(local.path / "up.txt");
        f << "hello";
    }
    auto progress = std::make_shared<FakeChannel>();
    nlohmann::json up = {{"sessionId", id}, {"localPaths", {(local.path / "up.txt").string()}},
                         {"remoteDir", dir + "/made"}, {"onProgress", services.add_channel(progress)}};
    EXPECT_EQ(call("sftp_upload", up.dump()).json, "null");
    // One report comes at the start with done 0 and one at the end with done 5, equal to total.
    // The index counts from 1, and the file is named without its local folder.
    EXPECT_EQ(progress->jsons(), (std::vector<std::string>{R"({"file":"up.txt","index":1,"count":1,"done":0,"total":5})",
                                                           R"({"file":"up.txt","index":1,"count":1,"done":5,"total":5})"}));

    auto listing = ok_json("sftp_list", nlohmann::json{{"sessionId", id}, {"path", dir + "/made"}}.dump());
    // Exactly one entry also means that "." and "..", which an SFTP server may send, are left out.
    ASSERT_EQ(listing.at("entries").size(), 1u);
    EXPECT_EQ(listing.at("entries").at(0).at("name"), "up.txt");
    EXPECT_EQ(listing.at("entries").at(0).at("size"), 5);

    EXPECT_EQ(call("sftp_rename", nlohmann::json{{"sessionId", id}, {"from", dir + "/made/up.txt"}, {"to", dir + "/made/x.txt"}}.dump()).json,
              "null");
    // A separate folder keeps the result apart from the uploaded original; the file arrives under
    // its renamed remote name.
    TempDir back;
    auto progress2 = std::make_shared<FakeChannel>();
    nlohmann::json down = {{"sessionId", id}, {"remotePaths", {dir + "/made/x.txt"}}, {"localDir", back.path.string()},
                           {"onProgress", services.add_channel(progress2)}};
    EXPECT_EQ(call("sftp_download", down.dump()).json, "null");
    EXPECT_EQ(read_all(back.path / "x.txt"), "hello");

    // Deleting a folder is not recursive: it is refused while x.txt is inside, and works once the
    // file has been deleted.
    auto rmdir = call("sftp_delete", nlohmann::json{{"sessionId", id}, {"path", dir + "/made"}, {"isDir", true}}.dump());
    ASSERT_FALSE(rmdir.ok);
    EXPECT_EQ(code(rmdir), "sftp.rmdir");
    EXPECT_EQ(path_param(rmdir), dir + "/made");
    EXPECT_EQ(call("sftp_delete", nlohmann::json{{"sessionId", id}, {"path", dir + "/made/x.txt"}, {"isDir", false}}.dump()).json, "null");
    EXPECT_EQ(call("sftp_delete", nlohmann::json{{"sessionId", id}, {"path", dir + "/made"}, {"isDir", true}}.dump()).json, "null");

    // An empty batch answers null at once and sends nothing.
    auto quiet = std::make_shared<FakeChannel>();
    // array() is spelled out because empty braces would not make a JSON array.
    nlohmann::json none = {{"sessionId", id}, {"remotePaths", nlohmann::json::array()}, {"localDir", back.path.string()},
                           {"onProgress", services.add_channel(quiet)}};
    EXPECT_EQ(call("sftp_download", none.dump()).json, "null");
    EXPECT_TRUE(quiet->jsons().empty());
}

TEST_F(SftpCommandsTest, NoLiveSessionAnswersSessionClosed) {
    auto ch = std::make_shared<FakeChannel>();
    std::string ref = services.add_channel(ch);
    // The rows leave out sessionId, which the loop adds to a copy. The paths need not exist, since
    // the missing session is reported first.
    const std::pair<const char*, nlohmann::json> rows[] = {
        {"sftp_list", {{"path", ""}}},
        {"sftp_download", {{"remotePaths", {"/a"}}, {"localDir", "/tmp"}, {"onProgress", ref}}},
        {"sftp_upload", {{"localPaths", {"/a"}}, {"remoteDir", "/"}, {"onProgress", ref}}},
        {"sftp_mkdir", {{"dir", "/"}, {"name", "a"}}},
        {"sftp_rename", {{"from", "/a"}, {"to", "/b"}}},
        {"sftp_delete", {{"path", "/a"}, {"isDir", false}}},
    };
    for (const auto& [name, args] : rows) {
        nlohmann::json a = args;
        a["sessionId"] = kNoSession;
        auto r = call(name, a.dump());
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(code(r), "ssh.sessionClosed") << name;
    }
}

} // namespace
} // namespace qarn::testing
