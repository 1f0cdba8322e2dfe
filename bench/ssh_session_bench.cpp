// SSH terminal benchmark against the sshd fixture, in one run:
//   (a) output throughput: `cat` of a large file through our session (screen
//       model fed, Output events drained) against `ssh -tt host cat file`
//       with the OpenSSH client, and their ratio, for a file of text lines
//       and for one that is a single wrapping line;
//   (b) keystroke echo latency: one byte written to its echoed Output, p50/p99;
//   (c) the screen model alone: a wrapping line and text lines fed in 4 KiB
//       pieces (what sshd sends per packet here), skipping what scrolls off
//       against parsing every byte.
// Usage: ssh_session_bench [MiB, default 256]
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
#include <vector>

using namespace qarn;
using Clock = std::chrono::steady_clock;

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

// MiB/s of a 24x80 screen model fed `bytes` in pieces as the channel hands them over.
double screen_rate(const std::string& bytes, ssh::Parse parse) {
    ssh::Screen screen(24, 80, parse);
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        screen.feed(std::string_view(bytes).substr(at, 4096));
    [[maybe_unused]] auto last = screen.text(); // what is held back gets parsed too
    return static_cast<double>(bytes.size()) / (1 << 20) / seconds_since(t0);
}

void screen_only(long mib) {
    const std::string wrapping(static_cast<std::size_t>(std::min(mib, 64L)) << 20, 'a');
    std::string lines;
    for (int i = 0; lines.size() < wrapping.size(); ++i)
        lines += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\r\n";
    std::printf("(c) screen model, MiB/s skipping / parsing every byte: one wrapping line %.0f / %.0f, "
                "text lines %.0f / %.0f\n",
                screen_rate(wrapping, ssh::Parse::Visible), screen_rate(wrapping, ssh::Parse::Every),
                screen_rate(lines, ssh::Parse::Visible), screen_rate(lines, ssh::Parse::Every));
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    std::string why;
    auto server = test::Sshd::start({}, &why);
    if (!server) {
        std::fprintf(stderr, "sshd: %s\n", why.c_str());
        return 1;
    }
    const auto key = server->dir() / "bench_key";
    test::run_command("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    server->authorize(line);
    // The files `cat` prints: text lines, and one line that wraps all along.
    const auto lines_file = server->dir() / "lines.txt", wrap_file = server->dir() / "wrapping.txt";
    const std::string size = std::to_string(mib << 20);
    test::run_command("yes 'a line of text: the quick brown fox jumps over the lazy dog 0123456789' | head -c " + size +
                      " > " + lines_file.string());
    test::run_command("head -c " + size + " /dev/zero | tr '\\000' a > " + wrap_file.string());

    auto known = make_shared_guarded<KnownHosts>(server->dir() / "known_hosts.json");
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
    for (const auto& [name, file] : {std::pair{"text lines", lines_file}, std::pair{"one wrapping line", wrap_file}}) {
        const std::string openssh =
            "ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
            key.string() + " -p " + std::to_string(server->port()) + " " + test::Sshd::user() + "@127.0.0.1 cat " +
            file.string() + " > /dev/null";
        std::vector<double> ours, theirs;
        for (int turn = 0; turn < 3; ++turn) {
            auto t0 = Clock::now();
            session->write("cat " + file.string() + "; echo; echo DONE-$((2+2))\n");
            drain.until("DONE-4");
            ours.push_back(seconds_since(t0));
            t0 = Clock::now();
            test::run_command(openssh);
            theirs.push_back(seconds_since(t0));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        const double a = ours[1], b = theirs[1];
        std::printf("(a) %ld MiB of %s, median of 3: ours %.2f s (%.1f MiB/s; runs %.1f-%.1f), OpenSSH %.2f s (%.1f "
                    "MiB/s; runs %.1f-%.1f), ratio ours/OpenSSH %.2f\n",
                    mib, name, a, mib / a, mib / ours[2], mib / ours[0], b, mib / b, mib / theirs[2], mib / theirs[0],
                    b / a);
    }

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
    screen_only(mib);
    return 0;
}
