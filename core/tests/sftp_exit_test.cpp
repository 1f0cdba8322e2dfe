// An orderly end of the process (SIGTERM) in the middle of a download: the
// download's hidden temporary goes with it, and the end is quick. The
// download runs in a child process against the real sshd; the parent ends
// it once the temporary has data.
#include "runtime/exit_files.hpp"
#include "sftp/sftp.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

namespace fs = std::filesystem;

class SftpExitTest : public SuiteSshd<SftpExitTest> {};

// The temporaries of downloads in `dir`, with their sizes.
std::vector<std::pair<fs::path, std::uintmax_t>> temporaries(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(".qarn-download-", 0) == 0)
            out.emplace_back(e.path(), e.file_size(ec));
    return out;
}

[[noreturn]] void download_in_child(std::uint16_t port, const std::string& remote, const fs::path& into) {
    runtime::install_exit_signals();
    TestKnownHosts known;
    Events events;
    ssh::SshParams p;
    p.target = ssh::SshHop{"127.0.0.1", port, Sshd::user(), SshCredential::password(Sshd::password())};
    auto s = ssh::connect_wait(std::move(p), known.store, events.sender);
    if (!s) _exit(3);
    s->start();
    auto sftp = s->sftp_wait();
    if (!sftp) _exit(4);
    auto done = sftp->download({remote}, into, [](const std::string&, std::uint64_t, std::uint64_t) {
        return [](std::uint64_t, std::uint64_t) {};
    });
    _exit(done.ok() ? 5 : 6); // the download was to be cut short
}

TEST_F(SftpExitTest, SigtermDuringADownloadLeavesNoTemporary) {
    TempDir remote_dir, local_dir;
    ::chmod(remote_dir.path.c_str(), 0755);
    // Sparse: large enough that the copy still runs when the signal comes.
    const fs::path big = remote_dir.path / "big.bin";
    ASSERT_EQ(run_command("truncate -s 8G '" + big.string() + "' && chmod 0644 '" + big.string() + "'"), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) download_in_child(s_server->port(), big.string(), local_dir.path);

    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        for (const auto& [path, size] : temporaries(local_dir.path))
            writing = writing || size > (1u << 20);
        if (!writing) std::this_thread::sleep_for(10ms);
    }
    if (!writing) ::kill(child, SIGKILL);
    ASSERT_TRUE(writing) << "no temporary with data appeared";

    auto sent = std::chrono::steady_clock::now();
    ::kill(child, SIGTERM);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < sent + 5s)
        std::this_thread::sleep_for(5ms);
    auto took = std::chrono::steady_clock::now() - sent;
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(waited, child) << "the process did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(temporaries(local_dir.path).empty());
    EXPECT_FALSE(fs::exists(local_dir.path / "big.bin"));
}

// The table's own rules: a released entry is not removed, a full table
// leaves the rest unregistered, and a moved entry stays registered once.
TEST(ExitFilesTest, RegistersAndReleases) {
    TempDir dir;
    auto make = [&](const std::string& name) {
        spit(dir.path / name, "x");
        return dir.path / name;
    };
    {
        runtime::ExitFile kept(make("kept"));
        runtime::ExitFile gone(make("gone"));
        runtime::ExitFile moved(std::move(gone));
        EXPECT_FALSE(gone.registered());
        kept.release();
        EXPECT_EQ(runtime::remove_exit_files(), 1);
        EXPECT_TRUE(fs::exists(dir.path / "kept"));
        EXPECT_FALSE(fs::exists(dir.path / "gone"));
    }
    std::vector<runtime::ExitFile> all;
    for (int i = 0; i < runtime::kExitFileSlots + 3; ++i)
        all.emplace_back(make("f" + std::to_string(i)));
    int registered = 0;
    for (const auto& f : all)
        registered += f.registered() ? 1 : 0;
    EXPECT_EQ(registered, runtime::kExitFileSlots);
    all.clear();
    EXPECT_EQ(runtime::remove_exit_files(), 0);
}

} // namespace
} // namespace qarn::test
