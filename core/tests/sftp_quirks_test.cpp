// The SFTP client against the tests' own SFTP server (tests/fixtures/sftp),
// run by a real sshd as its subsystem, with the quirks the protocol allows
// and a hostile server plays: short, reordered and withheld replies, early
// ends of file, empty data, and directory reads that never end.
#include "sftp/quirky_sftp.hpp"
#include "sftp/sftp.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <sys/stat.h>

#include <future>
#include <random>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace qarn::test {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string code_of(const AnyError& e) {
    const UserError* u = e.user();
    return u ? u->code() : "text:" + e.display();
}

// A folder the login user owns, removed afterwards.
struct UserDir {
    TempDir dir;
    UserDir() { ::chmod(dir.path.c_str(), 0755); }
    void own() { run_command("chown -R " + std::string(Sshd::user()) + " " + dir.path.string()); }
    const fs::path& path() const { return dir.path; }
};

sftp::ReporterMaker no_progress() {
    return [](const std::string&, std::uint64_t, std::uint64_t) -> sftp::Reporter {
        return [](std::uint64_t, std::uint64_t) {};
    };
}

class SftpQuirksTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_server = QuirkySftp::start({}, &why).release();
        ASSERT_NE(s_server, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { s_server->set({}); }

    // A new SSH session, so its SFTP channel starts a server with the quirks set now.
    ssh::SshSession open() {
        ssh::SshParams p;
        p.target = password_hop(s_server->sshd());
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        r->start();
        return std::move(r).take();
    }
    sftp::Sftp client(ssh::SshSession& session) {
        auto s = session.sftp_wait();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
        return std::move(s).take();
    }

    static inline QuirkySftp* s_server = nullptr;
    TestKnownHosts known;
    Events events;
};

// Without quirks the server lists, uploads and downloads like any other.
TEST_F(SftpQuirksTest, PlainServerServesTheFileSystem) {
    UserDir remote;
    spit(remote.path() / "a", "alpha");
    fs::create_directory(remote.path() / "sub");
    remote.own();
    auto session = open();
    auto s = client(session);
    auto l = s.list(remote.path().string());
    ASSERT_TRUE(l.ok()) << l.error().debug();
    ASSERT_EQ(l->entries.size(), 2u);
    EXPECT_EQ(l->entries[0].name, "sub");
    EXPECT_TRUE(l->entries[0].is_dir);
    EXPECT_EQ(l->entries[1].size, 5u);

    TempDir local;
    spit(local.path / "up", random_bytes(100000, 1));
    ASSERT_TRUE(s.upload({local.path / "up"}, remote.path().string(), no_progress()).ok());
    EXPECT_EQ(slurp(remote.path() / "up"), slurp(local.path / "up"));
    auto d = s.download({(remote.path() / "a").string()}, local.path, no_progress());
    ASSERT_TRUE(d.ok()) << d.error().debug();
    EXPECT_EQ(slurp(local.path / "a"), "alpha");
}

// A listing the server never answers waits until the session ends, then fails.
TEST_F(SftpQuirksTest, WithheldListingEndsWithTheSession) {
    UserDir remote;
    s_server->set({.withhold_readdir = true});
    std::uint64_t before = s_server->count("withheld");
    auto session = open();
    auto s = client(session);
    auto listing = std::async(std::launch::async, [&] { return s.list(remote.path().string()); });
    ASSERT_TRUE(s_server->wait_count("withheld", before + 1));
    EXPECT_EQ(listing.wait_for(200ms), std::future_status::timeout);
    session.close();
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
    auto r = listing.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(code_of(r.error()), "sftp.list");
}

// Whatever the server's replies look like, within what the protocol allows,
// every download is the file byte for byte. (Replies of one byte cost a
// round trip each through sshd, so that row takes the small files only;
// the reader's own test runs it on every size.)
TEST_F(SftpQuirksTest, DownloadsKeepEveryByteUnderEveryQuirk) {
    const std::vector<std::size_t> all = {0, 1, 9999, 100000, std::size_t{3} << 20};
    struct Row {
        const char* name;
        SftpQuirks q;
        std::vector<std::size_t> sizes;
    };
    const Row rows[] = {
        {"1 byte a reply", {.read_cap = 1}, {0, 1}},
        {"10,000 bytes a reply", {.read_cap = 10000}, all},
        {"32,000 bytes a reply", {.read_cap = 32000}, all},
        {"reversed replies", {.reorder = 16}, all},
        {"early ends of file", {.early_eof = 65536}, all},
        {"every third reply empty", {.empty_data = 3}, all},
        {"short, reversed and early ends", {.read_cap = 10000, .reorder = 16, .early_eof = 1}, all},
    };
    UserDir remote;
    for (std::size_t size : all) spit(remote.path() / ("f" + std::to_string(size)), random_bytes(size, static_cast<unsigned>(size)));
    remote.own();
    for (const Row& row : rows) {
        s_server->set(row.q);
        auto session = open();
        auto s = client(session);
        std::vector<std::string> paths;
        for (std::size_t size : row.sizes) paths.push_back((remote.path() / ("f" + std::to_string(size))).string());
        TempDir local;
        auto d = s.download(paths, local.path, no_progress());
        ASSERT_TRUE(d.ok()) << row.name << ": " << d.error().debug();
        for (const auto& p : paths) {
            std::string name = fs::path(p).filename();
            EXPECT_TRUE(slurp(local.path / name) == slurp(p))
                << row.name << " " << name << ": " << fs::file_size(local.path / name) << " bytes";
        }
    }
}

// A server that answers every read with no data fails the download instead
// of ending the file there.
TEST_F(SftpQuirksTest, ReadsAnsweredWithNoDataFailTheDownload) {
    UserDir remote;
    spit(remote.path() / "f", "content");
    remote.own();
    s_server->set({.empty_data = 1});
    auto session = open();
    auto s = client(session);
    TempDir local;
    auto d = s.download({(remote.path() / "f").string()}, local.path, no_progress());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(code_of(d.error()), "sftp.read");
    EXPECT_TRUE(fs::is_empty(local.path));
}

// Directory reads that never end fail the listing with the reason as its
// cause: replies without entries after a few in a row, huge names once they
// pass the listing's size.
TEST_F(SftpQuirksTest, EndlessDirectoryReadsFailTheListing) {
    struct Row {
        const char* name;
        SftpQuirks q;
        const char* cause;
        std::uint64_t max_readdirs;
    };
    const Row rows[] = {
        {"empty replies", {.empty_names = true}, "16 directory reads in a row with no entry", 16},
        {"only . and .. again and again", {.dot_names = true}, "16 directory reads in a row with no entry", 16},
        {"names of 200,000 bytes", {.huge_names = 200000}, "more than 64 MiB", 200},
    };
    UserDir remote;
    for (const Row& row : rows) {
        s_server->set(row.q);
        std::uint64_t before = s_server->count("readdirs");
        auto session = open();
        auto s = client(session);
        auto l = s.list(remote.path().string());
        ASSERT_FALSE(l.ok()) << row.name;
        EXPECT_EQ(code_of(l.error()), "sftp.list") << row.name;
        ASSERT_NE(l.error().cause(), nullptr) << row.name;
        EXPECT_NE(l.error().cause()->display().find(row.cause), std::string::npos)
            << row.name << ": " << l.error().cause()->display();
        session.close();
        EXPECT_LE(s_server->count("readdirs") - before, row.max_readdirs) << row.name;
    }
}

} // namespace
} // namespace qarn::test
