// The SFTP client against a real OpenSSH server (internal-sftp): listing,
// transfers both ways, failures in the middle of a batch, the file
// operations, a server without SFTP, and a session killed mid-transfer.
#include "json/write.hpp"
#include "sftp/progress.hpp"
#include "sftp/sftp.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace qarn::test {
namespace {

// A folder the login user owns, removed afterwards.
struct SftpUserDir {
    TempDir dir;
    // Mode 0755 lets other accounts pass into the folder, and the chown lets the login user create
    // files in it. A test that only uploads or creates folders needs no more than this.
    SftpUserDir() {
        ::chmod(dir.path.c_str(), 0755);
        run_command("chown -R " + std::string(Sshd::user()) + " " + dir.path.string());
    }
    // The constructor's chown saw an empty folder. Files that a test writes later belong to the
    // test's own account until this runs, so call it after the last write that the login user has
    // to work on.
    void own() { run_command("chown -R " + std::string(Sshd::user()) + " " + dir.path.string()); }
    const fs::path& path() const { return dir.path; }
};

// The stream closes on return, which flushes it, so the bytes can be seen by the server as soon as
// this is done. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

std::string sftp_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// sha256sum prints the digest first, 256 bits as 64 hex digits, and then the file name, which the
// cut drops. The path goes to a shell in single quotes and must not contain one.
std::string sha256(const fs::path& p) {
    auto out = command_output("sha256sum '" + p.string() + "'");
    return out.substr(0, 64);
}

// One report that passed the throttle. index counts the files of a batch from 1, count is the size
// of the batch, and done and total are bytes of this one file.
struct Progress {
    std::string file;
    std::uint64_t index, count, done, total;
};

// Collects every progress sent, through the real throttle.
struct Recorder {
    // Guards the list while reporters add to it. The tests read the list without the lock, but
    // only after the transfer has returned.
    std::mutex mutex;
    std::vector<Progress> all;
    sftp::ReporterMaker maker() {
        return [this](const std::string& file, std::uint64_t index, std::uint64_t count) -> sftp::Reporter {
            // Each file gets a throttle of its own, so the first report of a file is not held back
            // by the last one of the file before. It is shared because a Reporter may be copied,
            // and the copies must go by the same clock.
            auto throttle = std::make_shared<sftp::ProgressThrottle>(sftp::ProgressThrottle::Clock::now());
            return [this, throttle, file, index, count](std::uint64_t done, std::uint64_t total) {
                if (!throttle->due(done, total, sftp::ProgressThrottle::Clock::now())) return;
                std::lock_guard lock(mutex);
                all.push_back({file, index, count, done, total});
            };
        };
    }
};

// Keeps the order of the listing, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names(const sftp::Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.name);
    return out;
}

// Looks up by the shown name and returns the first match, or null. The pointer leads into the
// listing and is good only as long as that listing lives unchanged.
const sftp::RemoteEntry* entry(const sftp::Listing& l, const std::string& name) {
    for (const auto& e : l.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// An error without a code comes back as its text behind "text:", so a failed comparison prints
// what really happened.
std::string sftp_code_of(const AnyError& e) {
    const UserError* u = e.user();
    return u ? u->code() : "text:" + e.display();
}
// Gives an empty string both for an error that is no UserError and for a key it does not have, so
// a comparison with a real path fails in either case.
std::string param(const AnyError& e, const std::string& key) {
    const UserError* u = e.user();
    if (!u) return {};
    for (const auto& [k, v] : u->params())
        if (k == key) return v;
    return {};
}

class SftpTest : public SuiteSshd<SftpTest> {
  protected:
    // Each call makes a new connection and starts it. The checks are EXPECT because ASSERT needs a
    // function that returns nothing.
    ssh::SshSession open(Sshd& server) {
        ssh::SshParams p;
        p.target = password_hop(server);
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        r->start();
        return std::move(r).take();
    }
    // The session is a temporary that is gone at the end of this statement. The tests go on using
    // the client afterwards, so they rely on the client alone to keep the connection up.
    sftp::Sftp client(Sshd& server) {
        auto s = open(server).sftp_wait();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
        return std::move(s).take();
    }

    // Both belong to the fixture, so they outlive the sessions and clients that a test body makes
    // from them.
    TestKnownHosts known;
    Events events;
};

TEST_F(SftpTest, ListingOrderLinksHomeAndRoot) {
    SftpUserDir tree;
    const fs::path& t = tree.path();
    fs::create_directories(t / "sub" / "inner");
    fs::create_directories(t / "Zeta");
    fs::create_directories(t / "alpha");
    // The names are picked for the sorting and for the transport: upper and lower case, a prefix
    // pair (abc, abcd), a leading dot, a blank, a line break and a letter outside ASCII.
    for (const char* n : {"b", "A", "é.txt", "with blank", "new\nline", "abcd", "abc", ".hidden"})
        write_file(t / n, "x");
    write_file(t / "sub" / "big", std::string(1000, 'y'));
    fs::create_directory_symlink("sub", t / "tolink");
    fs::create_symlink("nowhere", t / "dangling");
    tree.own();

    auto s = client(*s_server);
    auto l = s.list(t.string());
    ASSERT_TRUE(l.ok()) << l.error().debug();
    EXPECT_EQ(l->path, fs::canonical(t).string());
    // Folders come first, and a link to a folder counts as one. Case is ignored within each group,
    // so Zeta follows tolink and A stands before abc; é comes last because its first byte is above
    // ASCII.
    EXPECT_EQ(names(*l), (std::vector<std::string>{"alpha", "sub", "tolink", "Zeta", ".hidden", "A", "abc", "abcd", "b",
                                                   "dangling", "new\nline", "with blank", "é.txt"}));
    const auto* link = entry(*l, "tolink");
    ASSERT_NE(link, nullptr);
    // lstat reads the link itself. The entry must carry the link's own time and type while is_dir
    // tells about its target, so a client that took all attributes from the target would fail
    // here.
    struct stat own{};
    ASSERT_EQ(::lstat((t / "tolink").c_str(), &own), 0);
    EXPECT_TRUE(link->is_link);
    EXPECT_TRUE(link->is_dir);
    // The mask keeps the file type bits, and 0xA000 is the type of a symbolic link. A missing mode
    // becomes 0 and fails the check.
    EXPECT_EQ(link->mode.value_or(0) & 0xF000u, 0xA000u);
    EXPECT_EQ(link->modified, static_cast<std::uint32_t>(own.st_mtime));
    EXPECT_EQ(link->path, l->path + "/tolink");
    const auto* dangling = entry(*l, "dangling");
    ASSERT_NE(dangling, nullptr);
    EXPECT_TRUE(dangling->is_link);
    EXPECT_FALSE(dangling->is_dir);
    // The size of a symbolic link is the length of its target text, seven bytes here.
    EXPECT_EQ(dangling->size, 7u); // "nowhere"

    auto home = s.list("");
    ASSERT_TRUE(home.ok()) << home.error().debug();
    EXPECT_EQ(home->path, "/home/" + std::string(Sshd::user()));

    auto root = s.list("/");
    ASSERT_TRUE(root.ok()) << root.error().debug();
    EXPECT_EQ(root->path, "/");
    const auto* etc = entry(*root, "etc");
    ASSERT_NE(etc, nullptr);
    // The root already ends in a slash, so joining must not give "//etc".
    EXPECT_EQ(etc->path, "/etc");
    EXPECT_TRUE(etc->is_dir);

    // param is the path the error has to name. When resolving fails, that is the path as it was
    // asked for; when only the reading fails, it is the resolved one, built from l->path.
    struct Row {
        const char* name;
        std::string path, code, param;
    };
    // OpenSSH resolves a missing last component, so only its read fails.
    for (const Row& r : {Row{"missing parent", (t / "nope" / "deeper").string(), "sftp.open", (t / "nope" / "deeper").string()},
                         Row{"missing folder", (t / "nope").string(), "sftp.list", l->path + "/nope"},
                         Row{"a file", (t / "b").string(), "sftp.list", l->path + "/b"}}) {
        auto failed = s.list(r.path);
        ASSERT_FALSE(failed.ok()) << r.name;
        EXPECT_EQ(sftp_code_of(failed.error()), r.code) << r.name;
        EXPECT_EQ(param(failed.error(), "path"), r.param) << r.name;
        EXPECT_NE(failed.error().cause(), nullptr) << r.name;
    }

    // Pins the exact text, keys in order. The mode is written in decimal: 0xA1FF is 40960 + 511 =
    // 41471.
    auto json = sftp::to_json(sftp::Listing{"/d", {sftp::RemoteEntry{"n", "/d/n", false, true, 7, std::nullopt, 0xA1FF}}});
    EXPECT_EQ(json, R"({"path":"/d","entries":[{"name":"n","path":"/d/n","isDir":false,"isLink":true,"size":7,)"
                    R"("modified":null,"mode":41471}]})");
}

// The listing's answer, written without a document, is the document's
// compact form for names a server may send (quotes, backslashes, control
// characters, other scripts, bytes that are not UTF-8), the ends of the
// number ranges, and absent times and modes.
TEST(SftpListingJson, IsTheDocumentsCompactForm) {
    sftp::Listing listing{"/srv/\"q\"\\", {}};
    // The name with a NUL is given its length, 5, since a plain literal would end at the NUL.
    const std::vector<std::string> names = {"plain.txt", "a\"b", "back\\slash", "tab\there", std::string("nul\0x", 5),
                                            "\x01\x1f\x7f", "new\nline\r", "é中文𝄞", "bad\xFF\xFE", ""};
    std::uint32_t n = 0;
    for (const auto& name : names) {
        ++n;
        // n runs from 1 to 10, so the time is absent for entries 4 and 8 and the mode for 5 and
        // 10. The other values lie near the top of 32 bits for the time, and the first size is the
        // largest 64-bit number.
        auto modified = n % 4 == 0 ? std::nullopt : std::optional<std::uint32_t>(UINT32_MAX - n);
        auto mode = n % 5 == 0 ? std::nullopt : std::optional<std::uint32_t>(0xA1FF + n);
        listing.entries.push_back(sftp::RemoteEntry{name, "/srv/" + name, n % 2 == 0, n % 3 == 0,
                                                    n == 1 ? UINT64_MAX : n * 1000003ull, modified, mode});
    }
    json::Json entries = json::Json::array();
    for (const auto& e : listing.entries) {
        // The comparison at the end is of text, so the keys are set in the order in which to_json
        // writes them.
        json::Json j = json::Json::object();
        j["name"] = e.name;
        j["path"] = e.path;
        j["isDir"] = e.is_dir;
        j["isLink"] = e.is_link;
        j["size"] = e.size;
        j["modified"] = e.modified ? json::Json(*e.modified) : json::Json(nullptr);
        j["mode"] = e.mode ? json::Json(*e.mode) : json::Json(nullptr);
        entries.push_back(std::move(j));
    }
    json::Json doc = json::Json::object();
    doc["path"] = listing.path;
    doc["entries"] = std::move(entries);
    EXPECT_EQ(sftp::to_json(listing), json::dump_compact(doc));
    // An empty folder has to give an empty array, not null.
    EXPECT_EQ(sftp::to_json(sftp::Listing{"/", {}}), R"({"path":"/","entries":[]})");
}

// A name that is not UTF-8 is shown with U+FFFD and still reached with the server's bytes.
TEST_F(SftpTest, NonUtf8NameKeepsTheServersBytes) {
    SftpUserDir tree;
    write_file(tree.path() / "bad\xff.txt", "payload");
    tree.own();
    auto s = client(*s_server);
    auto l = s.list(tree.path().string());
    ASSERT_TRUE(l.ok()) << l.error().debug();
    ASSERT_EQ(l->entries.size(), 1u);
    // The stray byte 0xFF is shown as U+FFFD, which no longer tells which byte it was. The path
    // keeps that knowledge: wire_path turns it back into the byte, and the download below works
    // from the path, not from the name.
    EXPECT_EQ(l->entries[0].name, "bad\xEF\xBF\xBD.txt");
    EXPECT_EQ(sftp::shown_name(l->entries[0].path), l->path + "/bad\xEF\xBF\xBD.txt");
    EXPECT_EQ(sftp::wire_path(l->entries[0].path).value(), l->path + "/bad\xff.txt");
    TempDir local;
    Recorder rec;
    auto d = s.download({l->entries[0].path}, local.path, rec.maker());
    ASSERT_TRUE(d.ok()) << d.error().debug();
    EXPECT_EQ(slurp(local.path / "bad\xff.txt"), "payload");
}

// Three names whose text forms would collide if a private-use character
// were taken for a carried byte: each is reached, renamed and removed as
// itself.
TEST_F(SftpTest, LookAlikeNamesReachTheirOwnFiles) {
    // A byte that is not valid UTF-8 is carried in the text as U+F700 plus its value, so 0x80
    // becomes U+F780. The file whose name really holds U+F780 must therefore get another text, and
    // has its three bytes carried one by one.
    SftpUserDir tree;
    const std::string pua = "\xEF\x9E\x80pua"; // U+F780 "pua", valid UTF-8
    write_file(tree.path() / pua, "PUA");
    write_file(tree.path() / "\x80pua", "OTHER");
    write_file(tree.path() / "\xEF\x9F\xBF", "LAST"); // U+F7FF alone
    tree.own();
    auto s = client(*s_server);
    auto l = s.list(tree.path().string());
    ASSERT_TRUE(l.ok()) << l.error().debug();
    ASSERT_EQ(l->entries.size(), 3u);
    TempDir local;
    Recorder rec;
    // A set, so two files with the same text path would leave fewer than three.
    std::set<std::string> paths;
    for (const auto& e : l->entries) {
        paths.insert(e.path);
        auto d = s.download({e.path}, local.path, rec.maker());
        ASSERT_TRUE(d.ok()) << d.error().debug();
    }
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(slurp(local.path / pua), "PUA");
    EXPECT_EQ(slurp(local.path / "\x80pua"), "OTHER");
    EXPECT_EQ(slurp(local.path / "\xEF\x9F\xBF"), "LAST");
    // The lookup finds the right file because the name with the raw byte 0x80 is shown with U+FFFD
    // instead.
    EXPECT_EQ(entry(*l, pua) ? entry(*l, pua)->name : "", pua); // shown as the server has it

    const auto* real = entry(*l, pua);
    ASSERT_NE(real, nullptr);
    ASSERT_TRUE(s.rename(real->path, l->path + "/renamed").ok());
    EXPECT_EQ(slurp(tree.path() / "renamed"), "PUA");
    EXPECT_EQ(slurp(tree.path() / "\x80pua"), "OTHER");
    auto typed = s.remove(l->path + "/\xEF\x9E\x80pua", sftp::IsDir::No); // the character as typed stands for byte 0x80
    ASSERT_TRUE(typed.ok()) << typed.error().debug();
    EXPECT_FALSE(fs::exists(tree.path() / "\x80pua"));
    EXPECT_TRUE(fs::exists(tree.path() / "renamed"));
    // With its NUL the path is four bytes longer than the folder's. Cut at the NUL it would name
    // "a", so the test also checks that no such folder was made.
    auto refused = s.create_dir(l->path + std::string("/a\0b", 4));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(sftp_code_of(refused.error()), "sftp.mkdir");
    EXPECT_FALSE(fs::exists(tree.path() / "a"));
}

TEST_F(SftpTest, TransfersBothWaysKeepEveryByte) {
    TempDir src;
    // Nothing, a single byte, 1 MiB and 64 MiB: the empty file has no data to report, and the last
    // one takes many requests.
    std::vector<std::pair<std::string, std::size_t>> files = {{"zero", 0}, {"one", 1}, {"mib", 1 << 20}, {"big", 64u << 20}};
    std::vector<fs::path> local_paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file(src.path / files[i].first, sftp_random_bytes(files[i].second, static_cast<unsigned>(i)));
        local_paths.push_back(src.path / files[i].first);
    }
    SftpUserDir remote;
    auto s = client(*s_server);
    Recorder up;
    auto u = s.upload(local_paths, remote.path().string(), up.maker());
    ASSERT_TRUE(u.ok()) << u.error().debug();
    std::vector<std::string> remote_paths;
    for (const auto& [name, size] : files) {
        EXPECT_EQ(sha256(remote.path() / name), sha256(src.path / name)) << name;
        remote_paths.push_back((remote.path() / name).string());
    }
    TempDir back;
    Recorder down;
    auto d = s.download(remote_paths, back.path, down.maker());
    ASSERT_TRUE(d.ok()) << d.error().debug();
    for (const auto& [name, size] : files) {
        EXPECT_EQ(sha256(back.path / name), sha256(src.path / name)) << name;
        EXPECT_EQ(fs::file_size(back.path / name), size);
    }
    // The iterator also returns hidden files, so a temporary left behind would raise the count
    // above the four downloads.
    EXPECT_EQ(std::distance(fs::directory_iterator(back.path), fs::directory_iterator()), 4); // no temporary left

    for (auto* rec : {&up, &down}) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::vector<Progress> mine;
            for (const auto& p : rec->all)
                if (p.index == i + 1) mine.push_back(p);
            ASSERT_FALSE(mine.empty());
            // A file starts with a report of 0 bytes and ends with one of its full size, and the
            // throttle lets both through. In between the counts must rise strictly, so no report
            // is repeated or out of order.
            EXPECT_EQ(mine.front().done, 0u);
            EXPECT_EQ(mine.back().done, files[i].second);
            for (std::size_t k = 0; k < mine.size(); ++k) {
                EXPECT_EQ(mine[k].file, files[i].first);
                EXPECT_EQ(mine[k].count, 4u);
                EXPECT_EQ(mine[k].total, files[i].second);
                if (k > 0) {
                    EXPECT_GT(mine[k].done, mine[k - 1].done);
                }
            }
            // For an empty file the start is also the end, and just one report may be sent.
            if (files[i].second == 0) {
                EXPECT_EQ(mine.size(), 1u);
            }
        }
    }
}

// /proc/crypto is reported with size 0 and reads short, about 4 KiB at a
// time: every byte comes down all the same, as the user reads it locally.
// (/proc/kallsyms behaves alike, but each read at a far offset costs the
// kernel a walk from its start, which makes it slow for any pipelined client.)
TEST_F(SftpTest, ShortReadingFileOfSizeZeroComesDownWhole) {
    if (!fs::exists("/proc/crypto")) GTEST_SKIP() << "no /proc/crypto";
    // Read as the login user, so that the copy is made with the same rights as the server's
    // session has.
    std::string local_copy = command_output("runuser -u " + std::string(Sshd::user()) + " -- cat /proc/crypto");
    // More than 8192 bytes take at least three reads of 4 KiB, so a client that took the first
    // short read for the end would be caught.
    ASSERT_GT(local_copy.size(), 8192u);
    auto s = client(*s_server);
    TempDir local;
    Recorder rec;
    auto d = s.download({"/proc/crypto"}, local.path, rec.maker());
    ASSERT_TRUE(d.ok()) << d.error().debug();
    std::string got = slurp(local.path / "crypto");
    EXPECT_EQ(got.size(), local_copy.size());
    EXPECT_TRUE(got == local_copy);
    ASSERT_FALSE(rec.all.empty());
    // The total repeats the size the server gave. It is 0 although data follows, so a total of 0
    // cannot be taken for an empty file.
    EXPECT_EQ(rec.all.front().total, 0u);
}

// A name of 255 bytes, the longest a file system takes, goes both ways;
// the download's temporary file beside it is not longer than that.
TEST_F(SftpTest, LongestNameGoesBothWays) {
    const std::string name(255, 'n');
    SftpUserDir remote;
    write_file(remote.path() / name, "long");
    remote.own();
    auto s = client(*s_server);
    TempDir local;
    Recorder rec;
    auto d = s.download({(remote.path() / name).string()}, local.path, rec.maker());
    ASSERT_TRUE(d.ok()) << d.error().debug();
    EXPECT_EQ(slurp(local.path / name), "long");
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator()), 1); // no temporary left

    // Without this the upload would find the file in place, and the check below could pass on the
    // old content.
    fs::remove(remote.path() / name);
    auto u = s.upload({local.path / name}, remote.path().string(), rec.maker());
    ASSERT_TRUE(u.ok()) << u.error().debug();
    EXPECT_EQ(slurp(remote.path() / name), "long");
}

TEST_F(SftpTest, FailureInTheMiddleOfABatch) {
    SftpUserDir remote;
    write_file(remote.path() / "first", "1111");
    write_file(remote.path() / "third", "3333");
    // A folder can be opened for reading on the server, but reading from it fails. That gives a
    // failure after the open without any timing.
    fs::create_directory(remote.path() / "victim");
    remote.own();
    auto s = client(*s_server);
    TempDir local;
    Recorder rec;
    auto r = s.download({(remote.path() / "first").string(), (remote.path() / "second").string(),
                         (remote.path() / "third").string()},
                        local.path, rec.maker());
    // The batch stops at the first failure: what came before stays, and what comes after is not
    // fetched. The error names the file that failed, not the batch.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(sftp_code_of(r.error()), "sftp.open");
    EXPECT_EQ(param(r.error(), "path"), (remote.path() / "second").string());
    EXPECT_EQ(slurp(local.path / "first"), "1111");
    EXPECT_FALSE(fs::exists(local.path / "third"));

    // A read that fails after the open leaves the old local file as it was.
    write_file(local.path / "victim", "old content");
    auto v = s.download({(remote.path() / "victim").string()}, local.path, rec.maker());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(sftp_code_of(v.error()), "sftp.read");
    EXPECT_EQ(slurp(local.path / "victim"), "old content");
    // Only "first" and "victim" are left, so the failed read took its temporary with it.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator()), 2);

    struct Row {
        const char* name;
        fs::path path;
        const char* code;
    };
    // Each row uploads this good file and then a bad path. ".." and "/" end in no name that a
    // remote file could take, while "missing" has a good name but cannot be opened locally.
    write_file(local.path / "ok", "ok");
    for (const Row& row : {Row{"dot-dot", local.path / "..", "sftp.badName"}, Row{"root", "/", "sftp.badName"},
                           Row{"missing", local.path / "missing", "local.open"}}) {
        auto up = s.upload({local.path / "ok", row.path}, remote.path().string(), rec.maker());
        ASSERT_FALSE(up.ok()) << row.name;
        EXPECT_EQ(sftp_code_of(up.error()), row.code) << row.name;
        EXPECT_EQ(param(up.error(), "path"), row.path.string()) << row.name;
    }
    EXPECT_EQ(slurp(remote.path() / "ok"), "ok");
    auto bad_dir = s.upload({local.path / "ok"}, (remote.path() / "nope").string(), rec.maker());
    ASSERT_FALSE(bad_dir.ok());
    EXPECT_EQ(sftp_code_of(bad_dir.error()), "sftp.create");
    // The error names the file that was to be created, not the missing folder it was to go into.
    EXPECT_EQ(param(bad_dir.error(), "path"), (remote.path() / "nope" / "ok").string());
}

TEST_F(SftpTest, CreateRenameRemove) {
    SftpUserDir remote;
    auto s = client(*s_server);
    std::string dir = remote.path().string();
    ASSERT_TRUE(s.create_dir(sftp::join(dir, "made")).ok());
    EXPECT_TRUE(fs::is_directory(remote.path() / "made"));
    auto again = s.create_dir(sftp::join(dir, "made"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(sftp_code_of(again.error()), "sftp.mkdir");
    EXPECT_EQ(param(again.error(), "path"), dir + "/made");
    ASSERT_NE(again.error().cause(), nullptr);

    write_file(remote.path() / "made" / "f", "f");
    // The test wrote "f" itself, so the file is handed to the login user before the server works
    // on it.
    remote.own();
    ASSERT_TRUE(s.rename(dir + "/made/f", dir + "/made/g").ok());
    EXPECT_TRUE(fs::exists(remote.path() / "made" / "g"));
    auto ren = s.rename(dir + "/absent", dir + "/x");
    ASSERT_FALSE(ren.ok());
    EXPECT_EQ(sftp_code_of(ren.error()), "sftp.rename");
    EXPECT_EQ(param(ren.error(), "path"), dir + "/absent");

    // The folder still holds "g". Removing a folder does not empty it first, so the server refuses
    // and the file must survive.
    auto full = s.remove(dir + "/made", sftp::IsDir::Yes);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(sftp_code_of(full.error()), "sftp.rmdir");
    EXPECT_TRUE(fs::exists(remote.path() / "made" / "g"));
    // IsDir chooses the request sent to the server, and with it the error code: the same folder
    // gives sftp.rmdir above and sftp.remove here.
    auto as_file = s.remove(dir + "/made", sftp::IsDir::No);
    ASSERT_FALSE(as_file.ok());
    EXPECT_EQ(sftp_code_of(as_file.error()), "sftp.remove");
    // The file goes first, since the folder can only be removed once it is empty.
    ASSERT_TRUE(s.remove(dir + "/made/g", sftp::IsDir::No).ok());
    ASSERT_TRUE(s.remove(dir + "/made", sftp::IsDir::Yes).ok());
    EXPECT_FALSE(fs::exists(remote.path() / "made"));

    EXPECT_EQ(sftp::join("/", "a"), "/a");
    EXPECT_EQ(sftp::join("/d", "a"), "/d/a");
    // A slash is added only where the folder does not end in one. An empty folder counts as not
    // ending in one and gives "/a".
    EXPECT_EQ(sftp::join("/d/", "a"), "/d/a");
    EXPECT_EQ(sftp::join("", "a"), "/a");
}

// Two first callers at once share one opening and one channel.
TEST_F(SftpTest, ConcurrentFirstCallersShareOneChannel) {
    auto session = open(*s_server);
    // The counter also holds the channels of earlier tests in this process, so only the difference
    // means something.
    unsigned before = sftp::channels_opened();
    std::promise<Result<sftp::Sftp>> a, b;
    // Both requests are made before either result is awaited. The callbacks refer to the local
    // promises, so both futures have to be read before the test can end.
    session.sftp([&](Result<sftp::Sftp> r) { a.set_value(std::move(r)); });
    session.sftp([&](Result<sftp::Sftp> r) { b.set_value(std::move(r)); });
    auto ra = a.get_future().get();
    auto rb = b.get_future().get();
    ASSERT_TRUE(ra.ok()) << ra.error().debug();
    ASSERT_TRUE(rb.ok()) << rb.error().debug();
    // The same address means that both clients work on one core, not on two equal ones.
    EXPECT_EQ(&ra->core(), &rb->core());
    EXPECT_EQ(sftp::channels_opened(), before + 1);
    auto later = session.sftp_wait();
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(&later->core(), &ra->core());
    EXPECT_TRUE(ra->list("/").ok());
}

TEST_F(SftpTest, ServerWithoutSftpRefusesEveryAttempt) {
    std::string why;
    // A server of its own, because the one shared by the suite has to keep its SFTP subsystem for
    // the other tests.
    SshdOptions options;
    options.sftp_subsystem = false;
    auto server = Sshd::start(options, &why);
    ASSERT_NE(server, nullptr) << why;
    auto session = open(*server);
    std::promise<Result<sftp::Sftp>> a, b;
    session.sftp([&](Result<sftp::Sftp> r) { a.set_value(std::move(r)); });
    session.sftp([&](Result<sftp::Sftp> r) { b.set_value(std::move(r)); });
    for (auto* p : {&a, &b}) {
        auto r = p->get_future().get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(sftp_code_of(r.error()), "ssh.sftpRefused");
        EXPECT_NE(r.error().cause(), nullptr);
    }
    // Asked after the first two have failed: an opening that failed must not leave later callers
    // waiting, and they get the same code.
    auto third = session.sftp_wait();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(sftp_code_of(third.error()), "ssh.sftpRefused");
}

TEST_F(SftpTest, SessionKilledMidTransfer) {
    std::string why;
    // This server is killed below, so it cannot be the one the suite shares.
    auto server = Sshd::start({}, &why);
    ASSERT_NE(server, nullptr) << why;
    SftpUserDir remote;
    write_file(remote.path() / "big", sftp_random_bytes(64u << 20, 7));
    remote.own();
    auto s = client(*server);
    TempDir local;
    Recorder rec;
    std::promise<void> started;
    bool told = false;
    auto maker = [&](const std::string& file, std::uint64_t index, std::uint64_t count) -> sftp::Reporter {
        auto inner = rec.maker()(file, index, count);
        return [&, inner](std::uint64_t done, std::uint64_t total) {
            inner(done, total);
            // The first report has 0 bytes and comes before any data, so only a later one shows
            // that the transfer is running. A promise can be set once and throws the second time,
            // hence the flag.
            if (done > 0 && !told) {
                told = true;
                started.set_value();
            }
        };
    };
    // The future of std::async waits for its thread when it is destroyed, and it is declared after
    // everything the download refers to. If a check below ends the test early, the thread is
    // therefore finished before those locals go.
    auto result = std::async(std::launch::async, [&] { return s.download({(remote.path() / "big").string()}, local.path, maker); });
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    server->kill_all();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(sftp_code_of(r.error()), "sftp.read");
    // An empty folder means that neither a partial "big" nor its temporary is left.
    EXPECT_TRUE(fs::is_empty(local.path));
}

// The text form of a remote path and the server's bytes map one to one.
TEST(SftpPaths, TextAndWireFormsMapOneToOne) {
    // Each row is checked in both directions. A byte outside valid UTF-8 becomes U+F700 plus its
    // value: 0xFF gives U+F7FF, in UTF-8 EF 9F BF. Characters from U+F780 to U+F7FF in a real name
    // have each of their bytes carried the same way, which keeps them apart from carried bytes;
    // their neighbours on both sides stay as they are.
    struct Row {
        const char* name;
        std::string bytes, text;
    };
    const Row rows[] = {
        {"ascii", "/home/a b.txt", "/home/a b.txt"},
        {"utf-8", "/d/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xF0\x9F\x98\x80", "/d/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"a stray byte", "bad\xFF", "bad\xEF\x9F\xBF"},
        {"a lone continuation byte", "\x80", "\xEF\x9E\x80"},
        {"a cut sequence", "\xE2\x82x", "\xEF\x9F\xA2\xEF\x9E\x82x"},
        {"an encoded surrogate", "\xED\xA0\x80", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80"},
        {"a real U+FFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a real U+F780", "\xEF\x9E\x80pua", "\xEF\x9F\xAF\xEF\x9E\x9E\xEF\x9E\x80pua"},
        {"a real U+F7FF", "\xEF\x9F\xBF", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xBF"},
        {"U+F77F and U+F800 stay", "\xEF\x9D\xBF\xEF\xA0\x80", "\xEF\x9D\xBF\xEF\xA0\x80"},
        {"empty", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(sftp::text_path(r.bytes), r.text) << r.name;
        auto back = sftp::wire_path(r.text);
        ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().display();
        EXPECT_EQ(*back, r.bytes) << r.name;
    }
    // For display a carried byte that makes no character becomes U+FFFD, while carried bytes that
    // together form a real character are shown as that character.
    EXPECT_EQ(sftp::shown_name("bad\xEF\x9F\xBF"), "bad\xEF\xBF\xBD");
    EXPECT_EQ(sftp::shown_name("\xEF\x9F\xAF\xEF\x9E\x9E\xEF\x9E\x80pua"), "\xEF\x9E\x80pua");

    // Texts that text_path would not produce. The carried bytes C3 A9 would be a second spelling
    // of "é", which already stands for itself, and two texts for one name would break the
    // one-to-one mapping.
    struct Refused {
        const char* name;
        std::string text, cause;
    };
    const Refused refused[] = {
        {"NUL", std::string("a\0b", 3), "NUL"},
        {"carried bytes of valid UTF-8", "\xEF\x9F\x83\xEF\x9E\xA9", "U+F780 to U+F7FF"}, // the bytes of "é"
        {"not UTF-8", "\xFF", "not valid UTF-8"},
    };
    for (const Refused& r : refused) {
        auto w = sftp::wire_path(r.text);
        ASSERT_FALSE(w.ok()) << r.name;
        EXPECT_NE(w.error().display().find(r.cause), std::string::npos) << r.name << ": " << w.error().display();
    }
}

TEST(SftpProgressThrottle, Table) {
    using C = sftp::ProgressThrottle::Clock;
    struct Row {
        const char* name;
        std::uint64_t done, total;
        // Milliseconds since the start, not since the row before. The time is passed in, so the
        // test needs no sleeping.
        int at_ms;
        bool sent;
    };
    // One reporter driven through a sequence; each row follows the one before.
    const Row rows[] = {
        {"start", 0, 1000, 0, true},        {"too soon", 10, 1000, 50, false}, {"100 ms later", 20, 1000, 100, true},
        {"199 ms", 30, 1000, 199, false},   {"the end", 1000, 1000, 150, true}, {"grown past", 1100, 1000, 200, false},
        {"after 100 ms", 1200, 1000, 250, true},
    };
    auto start = C::now();
    sftp::ProgressThrottle t(start);
    // A report is due 100 ms after the last one sent, so 199 is too soon after 100. The end is
    // sent at once and restarts the interval at 150: 200 is then too soon and 250 is due. Going
    // past the total does not count as reaching it.
    for (const Row& r : rows)
        EXPECT_EQ(t.due(r.done, r.total, start + std::chrono::milliseconds(r.at_ms)), r.sent) << r.name;
    // With a total of 0 the start is sent, and from then on only the interval decides: 99 ms is
    // too soon, 100 ms is enough.
    sftp::ProgressThrottle unknown(start);
    EXPECT_TRUE(unknown.due(0, 0, start));
    EXPECT_FALSE(unknown.due(5, 0, start + 99ms));
    EXPECT_TRUE(unknown.due(9, 0, start + 100ms));
}

} // namespace
} // namespace qarn::test
