// Local tunnel benchmark against the sshd fixture, in one run: the same
// stream (256 MiB by default) up and down through our local tunnel and
// through `ssh -N -L` of the OpenSSH client on the same server, then the
// time to the first byte of 200 short connections through each, in rounds
// whose first side alternates. Both tunnels lead to one server in this
// process on 127.0.0.1. Prints the medians of the rounds and the ratios
// ours/OpenSSH (aims: throughput at least 1.0, per-connection latency no
// more than 1.2), and the CPU that each client and its sshd used for the
// download: a side near one second of CPU per second of transfer is the
// one the other waits for. Each route in turn: direct, and through one and
// two jump hosts (the same sshd, and dropbear) beside `ssh -J`.
// Usage: tunnel_bench [MiB, default 256] [connections, default 200] [rounds, default 5]
//                     [all | direct | jump | a route's name, default all]
#include "bench_routes.hpp"
#include "bench_sshd.hpp"
#include "known_hosts/known_hosts.hpp"
#include "ssh/session.hpp"
#include "sshd/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace qarn;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool recv_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The destination behind both tunnels. The first byte of a connection says
// what it wants: 'U' sends bytes until its end of file and gets their count
// back (8 bytes); 'D' sends a count (8 bytes) and gets that many bytes; 'P'
// gets one byte at once.
void serve_one(int fd, const std::vector<char>& block) {
    char what = 0;
    if (recv_all(fd, &what, 1)) {
        if (what == 'U') {
            std::vector<char> buf(1 << 16);
            std::uint64_t total = 0;
            for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
                total += static_cast<std::uint64_t>(r);
            send_all(fd, reinterpret_cast<const char*>(&total), sizeof total);
        } else if (what == 'D') {
            std::uint64_t want = 0;
            if (recv_all(fd, reinterpret_cast<char*>(&want), sizeof want)) {
                while (want > 0) {
                    std::size_t n = std::min<std::uint64_t>(want, block.size());
                    if (!send_all(fd, block.data(), n)) break;
                    want -= n;
                }
            }
        } else if (what == 'P') {
            send_all(fd, "x", 1);
        }
    }
    ::close(fd);
}

std::uint16_t start_destination(const std::vector<char>& block) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 256) != 0) return 0;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([l, &block] {
        for (;;) {
            int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::thread(serve_one, fd, std::cref(block)).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

// What a process's or thread's /proc stat line says: its name, its parent
// and the CPU seconds it has used; nothing when it is gone.
struct ProcStat {
    std::string name;
    pid_t parent = 0;
    double cpu = 0;
};

std::optional<ProcStat> read_stat(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat stat{line.substr(open + 1, close - open - 1)};
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    double ticks = 0;
    // After the name: state, ppid, ... utime is the 12th and stime the 13th.
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 2) stat.parent = std::atoi(field.c_str());
        if (i >= 12) ticks += std::atof(field.c_str());
    }
    stat.cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return stat;
}

// Our SSH worker threads in this process (the kernel's thread name is the
// one in the stat line).
double worker_cpu() {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (auto stat = read_stat(task.path() / "stat"); stat && stat->name == "ssh-worker") total += stat->cpu;
    return total;
}

// Every process's stat line, by pid.
std::map<pid_t, ProcStat> all_procs() {
    std::map<pid_t, ProcStat> procs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (auto stat = read_stat(entry.path() / "stat")) procs[std::atoi(name.c_str())] = std::move(*stat);
    }
    return procs;
}

// The sshd processes started by this process (the fixture and its
// per-connection children), by their parent chain.
double sshd_cpu() {
    const auto procs = all_procs();
    double total = 0;
    for (const auto& [pid, stat] : procs) {
        if (stat.name != "sshd") continue;
        pid_t up = stat.parent;
        for (int depth = 0; depth < 8 && up > 1 && up != ::getpid(); ++depth) {
            auto it = procs.find(up);
            up = it == procs.end() ? 0 : it->second.parent;
        }
        if (up == ::getpid()) total += stat.cpu;
    }
    return total;
}

struct Figures {
    double up = 0, down = 0;  // MiB/s
    double first_byte_ms = 0; // mean per connection
    // CPU seconds per GiB of the download: the client side, the server.
    double down_client_cpu = 0, down_server_cpu = 0;
};

Figures measure(std::uint16_t port, long mib, int connections, const std::vector<char>& block,
                const std::function<double()>& client_cpu) {
    Figures f;
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    {
        int fd = dial(port);
        auto t0 = Clock::now();
        send_all(fd, "U", 1);
        for (std::uint64_t left = bytes; left > 0;) {
            std::size_t n = std::min<std::uint64_t>(left, block.size());
            if (!send_all(fd, block.data(), n)) break;
            left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        std::uint64_t got = 0;
        recv_all(fd, reinterpret_cast<char*>(&got), sizeof got);
        f.up = static_cast<double>(mib) / seconds_since(t0);
        if (got != bytes) std::fprintf(stderr, "upload: %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
        ::close(fd);
    }
    {
        int fd = dial(port);
        auto t0 = Clock::now();
        send_all(fd, "D", 1);
        send_all(fd, reinterpret_cast<const char*>(&bytes), sizeof bytes);
        std::vector<char> buf(1 << 16);
        std::uint64_t got = 0;
        const double client0 = client_cpu(), server0 = sshd_cpu();
        for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
            got += static_cast<std::uint64_t>(r);
        f.down = static_cast<double>(mib) / seconds_since(t0);
        f.down_client_cpu = (client_cpu() - client0) * 1024 / static_cast<double>(mib);
        f.down_server_cpu = (sshd_cpu() - server0) * 1024 / static_cast<double>(mib);
        if (got != bytes) std::fprintf(stderr, "download: %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)bytes);
        ::close(fd);
    }
    double total = 0;
    for (int i = 0; i < connections; ++i) {
        auto t0 = Clock::now();
        int fd = dial(port);
        char c = 0;
        send_all(fd, "P", 1);
        recv_all(fd, &c, 1);
        total += seconds_since(t0);
        ::close(fd);
    }
    f.first_byte_ms = total * 1000 / connections;
    return f;
}

// Each figure's median over the runs.
Figures medians(const std::vector<Figures>& runs) {
    auto median = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : runs)
            v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(&Figures::up), median(&Figures::down), median(&Figures::first_byte_ms),
            median(&Figures::down_client_cpu), median(&Figures::down_server_cpu)};
}

std::uint16_t free_port() { return test::free_loopback_port(); }

// Waits until something accepts on the port (bounded).
bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        int fd = dial(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The ssh processes that `pid` started, itself included, by their parent
// chain: with -J, the main ssh runs one `ssh -W` for each jump host.
double ssh_tree_cpu(pid_t root) {
    const auto procs = all_procs();
    double total = 0;
    for (const auto& [pid, stat] : procs) {
        if (stat.name != "ssh") continue;
        pid_t up = pid;
        for (int depth = 0; depth < 8 && up > 1 && up != root; ++depth) {
            auto it = procs.find(up);
            up = it == procs.end() ? 0 : it->second.parent;
        }
        if (up == root) total += stat.cpu;
    }
    return total;
}

int bench_route(const bench::Route& route, const bench::Routes& routes, const test::Sshd& server,
                const std::filesystem::path& key, std::uint16_t dest, long mib, int connections, int rounds,
                const std::vector<char>& block) {
    // Ours.
    const std::uint16_t ours_port = free_port();
    auto known = make_shared_guarded<KnownHosts>(server.dir() / "known_hosts.json");
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    ssh::SshParams params;
    params.target = ssh::SshHop{"127.0.0.1", server.port(), test::Sshd::user(), SshCredential::key_file(key.string())};
    params.jumps = route.jumps();
    params.tunnels = {Tunnel{TunnelKind::Local, ours_port, "127.0.0.1", dest}};
    auto session = ssh::connect_wait(std::move(params), known, tx);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().debug().c_str());
        return 1;
    }
    session->start();

    // OpenSSH's.
    const std::uint16_t theirs_port = free_port();
    const std::string forward = std::to_string(theirs_port) + ":127.0.0.1:" + std::to_string(dest);
    const std::string port = std::to_string(server.port());
    const std::string target = std::string(test::Sshd::user()) + "@127.0.0.1";
    const std::string config = routes.config().string();
    std::vector<const char*> argv_ssh = {"ssh", "-N", "-F", config.c_str(), "-o", "BatchMode=yes", "-o",
                                         "ExitOnForwardFailure=yes", "-p", port.c_str(), "-L", forward.c_str()};
    if (!route.openssh_jump.empty()) {
        argv_ssh.push_back("-J");
        argv_ssh.push_back(route.openssh_jump.c_str());
    }
    argv_ssh.push_back(target.c_str());
    argv_ssh.push_back(nullptr);
    pid_t ssh_pid = -1;
    if (posix_spawnp(&ssh_pid, "ssh", nullptr, nullptr, const_cast<char**>(argv_ssh.data()), environ) != 0) {
        std::fprintf(stderr, "ssh could not start\n");
        return 1;
    }
    if (!wait_listening(ours_port) || !wait_listening(theirs_port)) {
        std::fprintf(stderr, "a tunnel did not come up\n");
        ::kill(ssh_pid, SIGTERM);
        return 1;
    }

    // Rounds of one run each, the first of a round alternating (ours first
    // in the even rounds); the medians of the rounds are compared, since a
    // shared machine's load moves single runs a lot.
    std::vector<Figures> ours_runs, theirs_runs;
    auto ours = [&] { ours_runs.push_back(measure(ours_port, mib, connections, block, worker_cpu)); };
    auto theirs = [&] {
        theirs_runs.push_back(measure(theirs_port, mib, connections, block, [&] { return ssh_tree_cpu(ssh_pid); }));
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    const Figures o = medians(ours_runs), t = medians(theirs_runs);
    ::kill(ssh_pid, SIGTERM);
    ::waitpid(ssh_pid, nullptr, 0);
    session->close();

    std::printf("[%s] local tunnel, %ld MiB each way, %d short connections, medians of %d alternating rounds (ours / "
                "OpenSSH ssh -N -L%s)\n",
                route.name.c_str(), mib, connections, rounds, route.openssh_jump.empty() ? "" : " -J");
    std::printf("upload      %8.1f MiB/s  %8.1f MiB/s  ratio %.2f (aim >= 1.0)\n", o.up, t.up, o.up / t.up);
    std::printf("download    %8.1f MiB/s  %8.1f MiB/s  ratio %.2f (aim >= 1.0)\n", o.down, t.down, o.down / t.down);
    std::printf("first byte  %8.2f ms     %8.2f ms     ratio %.2f (aim <= 1.2)\n", o.first_byte_ms, t.first_byte_ms,
                o.first_byte_ms / t.first_byte_ms);
    std::printf("download CPU per GiB: client %.2f s / %.2f s (our worker / ssh and its ssh -W), server %.2f s / %.2f s "
                "(the sshds); per second of transfer: client %.2f / %.2f, server %.2f / %.2f\n",
                o.down_client_cpu, t.down_client_cpu, o.down_server_cpu, t.down_server_cpu,
                o.down_client_cpu * o.down / 1024, t.down_client_cpu * t.down / 1024, o.down_server_cpu * o.down / 1024,
                t.down_server_cpu * t.down / 1024);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 200;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    const std::string which = argc > 4 ? argv[4] : "all";
    auto server = bench::start_sshd_with_key();
    if (!server) return 1;
    const auto key = bench::bench_key(*server);
    bench::Routes routes(*server, key, server->dir());

    std::vector<char> block(1 << 20);
    std::mt19937 gen(11);
    for (auto& c : block)
        c = static_cast<char>(gen());
    const std::uint16_t dest = start_destination(block);
    for (const auto& route : routes.select(which))
        if (bench_route(route, routes, *server, key, dest, mib, connections, rounds, block) != 0) return 1;
    _exit(0);
}
