// Every kind of traffic through jump hosts, both ways, in volumes that fill
// the socket pair between two hops many times over: SFTP, the terminal's
// input and output, and a local tunnel, behind one and two jump hosts, with
// OpenSSH's sshd and dropbear as the jump hosts. (The hops after the first
// run over a socket pair that the worker itself drains: a write that waits
// for room there would wait forever.)
#include "other_sshd/other_sshd.hpp"
#include "sftp/sftp.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"
#include "tunnel_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace qarn::test {
namespace {

enum class Bastion { Sshd, Dropbear };

struct Route {
    const char* name;
    std::vector<Bastion> jumps;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

const Route kRoutes[] = {
    {"OneSshd", {Bastion::Sshd}},
    {"TwoSshd", {Bastion::Sshd, Bastion::Sshd}},
    {"OneDropbear", {Bastion::Dropbear}},
    {"DropbearThenSshd", {Bastion::Dropbear, Bastion::Sshd}},
};

std::string random_text(std::size_t n, unsigned seed) {
    // Letters and digits only: the terminal's line discipline passes them
    // unchanged even outside raw mode.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = kAlphabet[gen() % (sizeof kAlphabet - 1)];
    return s;
}

std::string sha256_of(const fs::path& p) { return command_output("sha256sum '" + p.string() + "'").substr(0, 64); }

class JumpTrafficTest : public ::testing::TestWithParam<Route> {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        s_sshd = Sshd::start({}, &why).release();
        ASSERT_NE(s_sshd, nullptr) << why;
        s_dropbear = Dropbear::start({}, &why).release();
        ASSERT_NE(s_dropbear, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_sshd;
        delete s_dropbear;
        s_sshd = nullptr;
        s_dropbear = nullptr;
    }

    ssh::SshSession open(std::vector<Tunnel> tunnels = {}) {
        ssh::SshParams p;
        p.target = password_hop(*s_sshd);
        for (Bastion b : GetParam().jumps)
            p.jumps.push_back(b == Bastion::Sshd ? password_hop(*s_sshd)
                                                 : ssh::SshHop{"127.0.0.1", s_dropbear->port(), Sshd::user(),
                                                               SshCredential::password(Sshd::password())});
        p.tunnels = std::move(tunnels);
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
        r->start();
        return std::move(r).take();
    }

    static inline Sshd* s_sshd = nullptr;
    static inline Dropbear* s_dropbear = nullptr;
    TestKnownHosts known;
    Events events;
};

TEST_P(JumpTrafficTest, SftpUploadAndDownloadKeepEveryByte) {
    constexpr std::size_t kSize = 24u << 20;
    TempDir local;
    {
        std::ofstream f(local.path / "up.bin", std::ios::binary);
        f << random_text(kSize, 7);
    }
    TempDir remote;
    ::chmod(remote.path.c_str(), 0755);
    run_command("chown " + std::string(Sshd::user()) + " " + remote.path.string());
    auto session = open();
    auto sftp = session.sftp_wait();
    ASSERT_TRUE(sftp.ok()) << sftp.error().debug();
    auto quiet = [](const std::string&, std::uint64_t, std::uint64_t) -> sftp::Reporter {
        return [](std::uint64_t, std::uint64_t) {};
    };
    auto up = sftp->upload({local.path / "up.bin"}, remote.path.string(), quiet);
    ASSERT_TRUE(up.ok()) << up.error().debug();
    EXPECT_EQ(sha256_of(remote.path / "up.bin"), sha256_of(local.path / "up.bin"));
    TempDir back;
    auto down = sftp->download({(remote.path / "up.bin").string()}, back.path, quiet);
    ASSERT_TRUE(down.ok()) << down.error().debug();
    EXPECT_EQ(sha256_of(back.path / "up.bin"), sha256_of(local.path / "up.bin"));
    session.close();
    EXPECT_TRUE(events.wait_closed());
}

TEST_P(JumpTrafficTest, TerminalTakesALargePasteAndPrintsALargeOutput) {
    constexpr std::size_t kIn = 4u << 20, kOut = 8u << 20;
    const std::string paste = random_text(kIn, 11);
    TempDir dir;
    { std::ofstream(dir.path / "paste") << paste; }
    const std::string expected = command_output("cksum < '" + (dir.path / "paste").string() + "'");
    auto session = open();
    // The paste is sent only once the terminal is raw (no echo, no line
    // limit), so what reaches the command is the paste alone.
    session.write("stty raw -echo; echo READY-$((6*7)); head -c " + std::to_string(kIn) + " | cksum; stty sane\n");
    ASSERT_TRUE(events.wait_output("READY-42"));
    session.write(paste);
    ASSERT_TRUE(events.wait_output(expected.substr(0, expected.find(' ')), 60s)) << expected;
    const std::size_t from = events.output.size();
    session.write("head -c " + std::to_string(kOut) + " /dev/zero | tr '\\0' x; echo; echo END-$((6*7))\n");
    ASSERT_TRUE(events.wait_output("END-42", 60s));
    EXPECT_GE(std::count(events.output.begin() + static_cast<std::ptrdiff_t>(from), events.output.end(), 'x'),
              static_cast<std::ptrdiff_t>(kOut));
    session.close();
    EXPECT_TRUE(events.wait_closed());
}

TEST_P(JumpTrafficTest, TunnelEchoesAStreamBothWays) {
    constexpr std::size_t kSize = 16u << 20;
    SocatServer echo("cat");
    const std::uint16_t listen = free_port();
    auto session = open({local_rule(listen, echo.port)});
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = dial(listen);
        if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    timeval limit{60, 0}; // a stalled tunnel fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string payload = random_text(kSize, 13);
    std::string back = echo_through(fd, payload);
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload);
    session.close();
    EXPECT_TRUE(events.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Routes, JumpTrafficTest, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

} // namespace
} // namespace qarn::test
