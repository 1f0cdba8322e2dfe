// SFTP transfer benchmark against the sshd fixture, in one run: download and
// upload of one file (256 MiB by default) through our client and through
// OpenSSH's `sftp -b`, (a) on loopback and (b) across a relay on 127.0.0.1
// that delays each direction by 10 ms and paces it to 100 Mbit/s (this
// kernel has no netem). Prints the throughput of each, the ratios
// ours/OpenSSH, and our process's peak RSS during each of our transfers
// above its figure before it. Each figure is the median of rounds in which
// the two clients take turns, the first alternating. OpenSSH's figures leave
// out its login (the time of a batch that copies nothing), so both sides
// count the copy alone.
// (c) through one and two jump hosts (the same sshd, and dropbear) beside
// OpenSSH's `sftp -J`.
// Usage: sftp_bench [MiB, default 256] [all | both | loopback | slow | jump | a route's name] [rounds, default 5]
#include "bench_routes.hpp"
#include "bench_sshd.hpp"
#include "known_hosts/known_hosts.hpp"
#include "sftp/sftp.hpp"
#include "ssh/session.hpp"
#include "sshd/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace qarn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}
// Resets VmHWM to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One direction of the slow link: bytes read from `from` leave for `to`
// 10 ms later, no faster than the rate; at most `kBuffer` bytes wait (a
// router's queue), beyond that the reader stops and TCP pushes back.
class Pipe {
  public:
    static constexpr std::size_t kBuffer = 1 << 20;
    static constexpr double kBytesPerSecond = 100e6 / 8;
    static constexpr auto kDelay = std::chrono::milliseconds(10);

    Pipe(int from, int to) : m_from(from), m_to(to) {
        m_reader = std::thread([this] { read_loop(); });
        m_writer = std::thread([this] { write_loop(); });
    }
    ~Pipe() {
        m_reader.join();
        m_writer.join();
    }

  private:
    void read_loop() {
        std::vector<char> buf(16384);
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_queued < kBuffer; });
            }
            ssize_t n = ::recv(m_from, buf.data(), buf.size(), 0);
            std::lock_guard lock(m_mutex);
            if (n <= 0) {
                m_eof = true;
                m_cv.notify_all();
                return;
            }
            m_chunks.push_back({Clock::now() + kDelay, std::string(buf.data(), static_cast<std::size_t>(n))});
            m_queued += static_cast<std::size_t>(n);
            m_cv.notify_all();
        }
    }
    void write_loop() {
        auto next_free = Clock::now();
        for (;;) {
            std::pair<Clock::time_point, std::string> chunk;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return !m_chunks.empty() || m_eof; });
                if (m_chunks.empty()) {
                    ::shutdown(m_to, SHUT_WR);
                    return;
                }
                chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
            }
            auto due = std::max(chunk.first, next_free);
            std::this_thread::sleep_until(due);
            next_free = due + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(chunk.second.size()) / kBytesPerSecond));
            std::size_t at = 0;
            while (at < chunk.second.size()) {
                ssize_t n = ::send(m_to, chunk.second.data() + at, chunk.second.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(m_from, SHUT_RD);
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
            std::lock_guard lock(m_mutex);
            m_queued -= chunk.second.size();
            m_cv.notify_all();
        }
    }

    int m_from, m_to;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<Clock::time_point, std::string>> m_chunks;
    std::size_t m_queued = 0;
    bool m_eof = false;
    std::thread m_reader, m_writer;
};

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts forever; each connection is relayed to the server through two pipes.
void run_relay(int listener, std::uint16_t server_port) {
    std::thread([listener, server_port] {
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            int server = connect_loopback(server_port);
            if (server < 0) {
                ::close(client);
                continue;
            }
            std::thread([client, server] {
                {
                    Pipe up(client, server), down(server, client);
                }
                ::close(client);
                ::close(server);
            }).detach();
        }
    }).detach();
}

struct Figures {
    double seconds = 0;
    long peak_kib = 0; // above the figure before
};

Figures ours(const std::function<Result<void>()>& transfer) {
    long before = status_kib("VmRSS:");
    reset_peak();
    auto t0 = Clock::now();
    auto r = transfer();
    Figures f{seconds_since(t0), status_kib("VmHWM:") - before};
    if (!r.ok()) {
        std::fprintf(stderr, "transfer failed: %s\n", r.error().debug().c_str());
        std::exit(1);
    }
    return f;
}

double openssh(const std::string& base, const std::string& batch_line) {
    auto t0 = Clock::now();
    if (test::run_command("echo '" + batch_line + "' | " + base + " > /dev/null") != 0) {
        std::fprintf(stderr, "OpenSSH sftp failed: %s\n", batch_line.c_str());
        std::exit(1);
    }
    return seconds_since(t0);
}

// One way to the server: our hops and OpenSSH's options.
struct Link {
    std::string name;
    std::uint16_t port;
    std::function<std::vector<ssh::SshHop>()> jumps; // null for none
    std::string openssh;                             // sftp options before the destination
    bool slow;
};

struct Files {
    fs::path key, work, source, local_copy, upload_src;
};

int bench_link(const Link& link, const Files& f, long mib, int rounds, Shared<KnownHosts>& known) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    ssh::SshParams params;
    params.target = ssh::SshHop{"127.0.0.1", link.port, test::Sshd::user(), SshCredential::key_file(f.key.string())};
    if (link.jumps) params.jumps = link.jumps();
    auto session = ssh::connect_wait(std::move(params), known, tx);
    if (!session) {
        std::fprintf(stderr, "connect (%s): %s\n", link.name.c_str(), session.error().debug().c_str());
        return 1;
    }
    session->start();
    auto sftp = session->sftp_wait();
    if (!sftp) {
        std::fprintf(stderr, "sftp: %s\n", sftp.error().debug().c_str());
        return 1;
    }
    if (link.name == "loopback") {
        const auto& l = sftp->core().limits;
        std::printf("server limits%s: packet %llu, read %llu, write %llu; requests of %u / %u bytes\n",
                    l.offered ? "" : " (not offered)", static_cast<unsigned long long>(l.max_packet),
                    static_cast<unsigned long long>(l.max_read), static_cast<unsigned long long>(l.max_write),
                    sftp->core().read_len, sftp->core().write_len);
    }
    auto quiet = [](const std::string&, std::uint64_t, std::uint64_t) -> sftp::Reporter {
        return [](std::uint64_t, std::uint64_t) {};
    };
    const std::string base = "sftp -q -b - " + link.openssh + " " + test::Sshd::user() + "@127.0.0.1";
    // OpenSSH's times leave out its login, measured with a batch that
    // copies nothing. The clients take turns, the first of each round
    // alternating (ours first in the even rounds), and the medians of
    // the rounds are compared: a shared machine's load moves single
    // runs a lot.
    std::vector<double> down_ours, down_theirs, up_ours, up_theirs;
    long down_peak = 0, up_peak = 0;
    for (int round = 0; round < rounds; ++round) {
        double login = openssh(base, "pwd");
        auto our_down = [&] {
            auto down = ours([&] { return sftp->download({f.source.string()}, f.work / "local", quiet); });
            down_ours.push_back(down.seconds);
            down_peak = std::max(down_peak, down.peak_kib);
            fs::remove(f.local_copy);
        };
        auto their_down = [&] {
            down_theirs.push_back(openssh(base, "get " + f.source.string() + " " + f.local_copy.string()) - login);
            fs::remove(f.local_copy);
        };
        auto our_up = [&] {
            auto up = ours([&] { return sftp->upload({f.upload_src}, (f.work / "remote").string(), quiet); });
            up_ours.push_back(up.seconds);
            up_peak = std::max(up_peak, up.peak_kib);
        };
        auto their_up = [&] {
            up_theirs.push_back(
                openssh(base, "put " + f.upload_src.string() + " " + (f.work / "remote" / "upload.bin").string()) -
                login);
        };
        if (round % 2 == 0) {
            our_down();
            their_down();
            our_up();
            their_up();
        } else {
            their_down();
            our_down();
            their_up();
            our_up();
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto rate = [&](double s) { return static_cast<double>(mib) / s; };
    for (auto [what, o, t, peak] : {std::tuple{"download", median(down_ours), median(down_theirs), down_peak},
                                    std::tuple{"upload:  ", median(up_ours), median(up_theirs), up_peak}}) {
        std::printf("%-22s %s ours %.1f, OpenSSH %.1f, ratio %.2f (aim >= %s); peak RSS +%ld MiB (aim <= 64)\n",
                    link.name.c_str(), what, rate(o), rate(t), t / o, link.slow ? "0.97" : "1.0", peak / 1024);
    }
    std::fflush(stdout);
    session->close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const std::string only = argc > 2 ? argv[2] : "";
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    auto server = bench::start_sshd_with_key();
    if (!server) return 1;
    const auto key = bench::bench_key(*server);

    Files f;
    f.work = fs::temp_directory_path() / ("qarn-sftp-bench-" + std::to_string(::getpid()));
    fs::create_directories(f.work / "remote");
    fs::create_directories(f.work / "local");
    f.key = key;
    f.source = f.work / "remote" / "source.bin";
    test::run_command("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + f.source.string());
    fs::permissions(f.work, fs::perms(0755));
    test::run_command("chown -R " + std::string(test::Sshd::user()) + " " + (f.work / "remote").string());
    f.local_copy = f.work / "local" / "source.bin";
    f.upload_src = f.work / "upload.bin";
    test::run_command("cp " + f.source.string() + " " + f.upload_src.string());

    std::uint16_t relay_port = 0;
    int listener = listen_loopback(relay_port);
    if (listener < 0) return 1;
    run_relay(listener, server->port());
    bench::Routes routes(*server, key, f.work);

    std::vector<Link> links;
    const bool all = only.empty() || only == "all";
    if (all || only == "both" || only == "loopback")
        links.push_back(
            {"loopback", server->port(), nullptr, routes.openssh_options(routes.select("direct")[0], "-P"), false});
    if (all || only == "both" || only == "slow") {
        std::string opts = "-F " + routes.config().string() + " -P " + std::to_string(relay_port);
        links.push_back({"20 ms RTT, 100 Mbit/s", relay_port, nullptr, opts, true});
    }
    for (const auto& r : routes.select(all ? "jump" : only))
        if (r.hops > 0) links.push_back({r.name, server->port(), r.jumps, routes.openssh_options(r, "-P"), false});

    auto known = make_shared_guarded<KnownHosts>(server->dir() / "known_hosts.json");
    std::printf("SFTP of one %ld MiB file, medians of %d alternating rounds (MiB/s; ratio = ours/OpenSSH throughput; "
                "OpenSSH through jump hosts with sftp -J)\n",
                mib, rounds);
    for (const auto& link : links)
        if (bench_link(link, f, mib, rounds, known) != 0) return 1;
    fs::remove_all(f.work);
    return 0;
}
