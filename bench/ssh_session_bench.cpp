// SSH terminal benchmark against the sshd fixture, in one run:
//   (a) output throughput: `cat` of a large file through our session (screen
//       model fed, Output events drained) against `ssh -tt host cat file`
//       with the OpenSSH client, and their ratio, at 80x24 and at 118x34,
//       for text lines, one wrapping line, and the coloured and redraw
//       files of bench/output_files.mjs (escape codes most of the bytes);
//   (b) keystroke echo latency: one byte written to its echoed Output, p50/p99;
//   (c) the screen model alone: the same files fed in 4 KiB pieces (what sshd
//       sends per packet here, line feeds turned into CR LF as the pty does),
//       skipping what scrolls off against parsing every byte.
// Usage: ssh_session_bench [MiB a file, default 64] [screen: (c) only]
// (needs node for the files)
#include "bench_sshd.hpp"
#include "known_hosts/known_hosts.hpp"
#include "ssh/screen.hpp"
#include "ssh/session.hpp"
#include "sshd/sshd.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

using namespace qarn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Drain {
    runtime::Receiver<events::SessionEvent> rx;
    std::string tail;
    // Pulls Output until the text shows up; false on a time-out or the end.
    bool until(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(300)) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            auto p = rx.pop_until(deadline);
            if (p.status != runtime::Wait::Item) return false;
            if (auto* o = std::get_if<events::Output>(&*p.item)) {
                tail += o->bytes;
                if (tail.find(text) != std::string::npos) {
                    tail.clear();
                    return true;
                }
                if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
            }
        }
    }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct File {
    const char* name;
    fs::path path;
    int cols = 80, rows = 24; // the screen size the file is meant for (0: any)
};

struct Size {
    std::uint16_t rows, cols;
};

// The files of bench/output_files.mjs, written by its command line.
fs::path generated(const fs::path& dir, const char* kind, long mib, int cols, int rows) {
    const fs::path path = dir / (std::string(kind) + "-" + std::to_string(cols) + "x" + std::to_string(rows) + ".txt");
    const std::string cmd = "node " QARN_SOURCE_DIR "/bench/output_files.mjs " + std::string(kind) + " " +
                            std::to_string(mib << 20) + " " + path.string() + " " + std::to_string(cols) + " " +
                            std::to_string(rows);
    if (test::run_command(cmd) != 0) {
        std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
        std::exit(1);
    }
    return path;
}

// What the terminal receives of a file that `cat` prints on a pty (onlcr).
std::string as_received(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::string out;
    for (char c : raw.str()) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// MiB/s of a screen model fed `bytes` in pieces as the channel hands them over.
double screen_rate(const std::string& bytes, Size size, ssh::Parse parse) {
    ssh::Screen screen(size.rows, size.cols, parse);
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        screen.feed(std::string_view(bytes).substr(at, 4096));
    [[maybe_unused]] auto last = screen.text(); // what is held back gets parsed too
    return static_cast<double>(bytes.size()) / (1 << 20) / seconds_since(t0);
}

void screen_only(const std::vector<File>& files, const std::vector<Size>& sizes) {
    for (const Size& size : sizes) {
        std::printf("(c) screen model at %dx%d, MiB/s skipping / parsing every byte:", size.cols, size.rows);
        for (const File& f : files) {
            if (f.cols != 0 && (f.cols != size.cols || f.rows != size.rows)) continue;
            const std::string bytes = as_received(f.path);
            std::printf(" %s %.0f / %.0f;", f.name, screen_rate(bytes, size, ssh::Parse::Visible),
                        screen_rate(bytes, size, ssh::Parse::Every));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
}

// The files `cat` prints, in dir.
std::vector<File> make_files(const fs::path& dir, long mib) {
    const auto lines_file = dir / "lines.txt", wrap_file = dir / "wrapping.txt";
    const std::string size = std::to_string(mib << 20);
    test::run_command("yes 'a line of text: the quick brown fox jumps over the lazy dog 0123456789' | head -c " + size +
                      " > " + lines_file.string());
    test::run_command("head -c " + size + " /dev/zero | tr '\\000' a > " + wrap_file.string());
    return {
        {"text lines", lines_file, 0, 0},
        {"one wrapping line", wrap_file, 0, 0},
        {"coloured", generated(dir, "coloured", mib, 80, 24), 0, 0},
        {"redraw", generated(dir, "redraw", mib, 80, 24), 80, 24},
        {"redraw", generated(dir, "redraw", mib, 118, 34), 118, 34},
    };
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
    const std::vector<Size> sizes = {{24, 80}, {34, 118}};
    if (argc > 2 && std::string(argv[2]) == "screen") {
        const fs::path dir = fs::temp_directory_path() / ("qarn-screen-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        screen_only(make_files(dir, mib), sizes);
        fs::remove_all(dir);
        return 0;
    }
    auto server = bench::start_sshd_with_key();
    if (!server) return 1;
    const auto key = bench::bench_key(*server);
    const fs::path dir = server->dir();
    const std::vector<File> files = make_files(dir, mib);

    auto known = make_shared_guarded<KnownHosts>(dir / "known_hosts.json");
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    Drain drain{std::move(rx), {}};
    ssh::SshParams params;
    params.target = ssh::SshHop{"127.0.0.1", server->port(), test::Sshd::user(), SshCredential::key_file(key.string())};
    params.cols = 80;
    params.rows = 24;
    auto session = ssh::connect_wait(std::move(params), known, tx);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().debug().c_str());
        return 1;
    }
    session->start();
    session->write("echo READY-$((1+1))\n");
    drain.until("READY-2");

    // The two clients take turns, three times each; the medians are compared
    // (a shared machine's load moves single runs a lot).
    for (const Size& sz : sizes) {
        session->resize(sz.cols, sz.rows);
        std::string ratios;
        for (const File& f : files) {
            if (f.cols != 0 && (f.cols != sz.cols || f.rows != sz.rows)) continue;
            if (sz.cols != 80 && f.path == dir / "wrapping.txt") continue;
            const std::string openssh = "ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
                                        "BatchMode=yes -F /dev/null -i " +
                                        key.string() + " -p " + std::to_string(server->port()) + " " +
                                        test::Sshd::user() + "@127.0.0.1 cat " + f.path.string() + " > /dev/null";
            std::vector<double> ours, theirs;
            for (int turn = 0; turn < 3; ++turn) {
                auto t0 = Clock::now();
                session->write("cat " + f.path.string() + "; echo; echo DONE-$((2+2))\n");
                drain.until("DONE-4");
                ours.push_back(seconds_since(t0));
                t0 = Clock::now();
                test::run_command(openssh);
                theirs.push_back(seconds_since(t0));
            }
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
            const double a = ours[1], b = theirs[1];
            std::printf("(a) %dx%d, %ld MiB of %s, median of 3: ours %.2f s (%.1f MiB/s; runs %.1f-%.1f), OpenSSH "
                        "%.2f s (%.1f MiB/s; runs %.1f-%.1f), ratio ours/OpenSSH %.2f\n",
                        sz.cols, sz.rows, mib, f.name, a, mib / a, mib / ours[2], mib / ours[0], b, mib / b,
                        mib / theirs[2], mib / theirs[0], b / a);
            std::fflush(stdout);
            char part[64];
            std::snprintf(part, sizeof part, "%s%s %.2f", ratios.empty() ? "" : ", ", f.name, b / a);
            ratios += part;
        }
        std::printf("(a) %dx%d ratios ours/OpenSSH: %s\n", sz.cols, sz.rows, ratios.c_str());
    }

    session->resize(80, 24);
    session->write("stty -icanon; cat >/dev/null\n");
    drain.until("cat >/dev/null");
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        const auto t0 = Clock::now();
        session->write(std::string(1, c));
        drain.until(std::string(1, c), std::chrono::seconds(10));
        us.push_back(seconds_since(t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    std::printf("(b) echo latency: p50 %.0f us, p99 %.0f us\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    session->close();
    screen_only(files, sizes);
    return 0;
}
