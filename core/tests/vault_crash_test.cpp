// Crash safety of vault saves: a child process saves in a loop and is
// killed with SIGKILL at random points; the file must always open with the
// contents of the last finished save or of the one in flight.
#include "vault/vault.hpp"
#include "vault_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

using namespace qarn;
using namespace qarn::vault;
using namespace qarn::vault::test;

namespace {

const char* kPw = "correct horse";
const Uuid kCounter = *Uuid::parse("c0c0c0c0-0000-4000-8000-000000000001");

// Child: saves counter values start, start+1, ... and reports each finished
// save on the pipe. Never returns.
[[noreturn]] void save_forever(Vault& v, std::uint32_t start, int report_fd) {
    // Bulk so that a save spans several write() calls.
    if (!v.set(Uuid::v4(), Secret(std::string(64 * 1024, 'b'))).ok()) _exit(3);
    for (std::uint32_t i = start; i < start + 100000; ++i) {
        if (!v.set(kCounter, Secret(std::to_string(i))).ok()) _exit(2);
        if (write(report_fd, &i, sizeof i) != sizeof i) _exit(4);
    }
    _exit(0);
}

// Reads every value the child reported; waits (bounded) for the first one.
std::vector<std::uint32_t> read_reports(int fd, bool wait_first) {
    std::vector<std::uint32_t> out;
    pollfd p{fd, POLLIN, 0};
    if (wait_first && poll(&p, 1, 10000) <= 0) return out;
    std::uint32_t v = 0;
    while (true) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 0) <= 0) break;
        if (read(fd, &v, sizeof v) != sizeof v) break;
        out.push_back(v);
    }
    return out;
}

std::uint32_t counter_in_file(const std::filesystem::path& path) {
    auto v = Vault::open(path, password_source(kPw));
    EXPECT_TRUE(v.ok()) << v.error().debug();
    if (!v.ok()) return UINT32_MAX;
    auto c = v->get(kCounter);
    EXPECT_TRUE(c.has_value());
    return c ? static_cast<std::uint32_t>(std::stoul(std::string(c->view()))) : UINT32_MAX;
}

} // namespace

TEST(VaultCrashTest, KilledSavesLeaveTheOldOrTheNewFile) {
    TempDir dir;
    auto path = dir.path / "vault.bin";
    {
        Envelope env = Envelope::seal(kPw, Secret(std::string_view(std::string(32, 'k'))), kCheap).take();
        Vault v(path, Secret(std::string_view(std::string(32, 'k'))), env);
        ASSERT_TRUE(v.set(kCounter, Secret(std::string_view("0"))).ok());
    }
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::uint32_t last = 0;
    int killed_mid_run = 0;
    for (int round = 0; round < 30; ++round) {
        auto opened = Vault::open(path, password_source(kPw));
        ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().debug();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::uint32_t start = last + 1;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            save_forever(opened.value(), start, fds[1]);
        }
        close(fds[1]);
        auto reports = read_reports(fds[0], true);
        ASSERT_FALSE(reports.empty()) << "the child never saved";
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        killed_mid_run += WIFSIGNALED(status) ? 1 : 0;
        for (auto r : read_reports(fds[0], false))
            reports.push_back(r);
        close(fds[0]);

        // The last reported save finished; the next one may have reached its rename.
        std::uint32_t reported = reports.back();
        std::uint32_t found = counter_in_file(path);
        ASSERT_TRUE(found == reported || found == reported + 1)
            << "round " << round << ": file has " << found << ", last finished save " << reported;
        last = found;
    }
    EXPECT_GT(killed_mid_run, 0);
}
