// SSH terminal benchmark against the sshd fixture, in one run:
//   (a) output throughput: a large stream through our session (screen model
//       fed, Output events drained) against `ssh -tt host cat`-style output
//       through the OpenSSH client, and their ratio;
//   (b) keystroke echo latency: one byte written to its echoed Output, p50/p99.
// Usage: ssh_session_bench [MiB, default 64]
#include "known_hosts/known_hosts.hpp"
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

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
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
    const std::string stream = "head -c " + std::to_string(mib << 20) + " /dev/zero | tr '\\000' a";

    auto known = make_shared_guarded<KnownHosts>(server->dir() / "known_hosts.json");
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    Drain drain{std::move(rx), {}};
    ssh::SshParams params;
    params.target = ssh::SshHop{"127.0.0.1", server->port(), test::Sshd::user(), SshCredential::key_file(key.string())};
    auto session = ssh::connect_wait(std::move(params), known, tx);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", session.error().debug().c_str());
        return 1;
    }
    session->start();
    session->write("echo READY-$((1+1))\n");
    drain.until("READY-2");

    auto t0 = Clock::now();
    session->write(stream + "; echo; echo DONE-$((2+2))\n");
    drain.until("DONE-4");
    const double ours = seconds_since(t0);

    const std::string openssh =
        "ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F /dev/null -i " +
        key.string() + " -p " + std::to_string(server->port()) + " " + test::Sshd::user() + "@127.0.0.1 \"" + stream +
        "\" > /dev/null";
    t0 = Clock::now();
    test::run_command(openssh);
    const double theirs = seconds_since(t0);
    std::printf("(a) %ld MiB: ours %.2f s (%.1f MiB/s), OpenSSH %.2f s (%.1f MiB/s), ratio ours/OpenSSH %.2f\n", mib,
                ours, mib / ours, theirs, mib / theirs, theirs / ours);

    session->write("stty -icanon; cat >/dev/null\n");
    drain.until("cat >/dev/null");
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        t0 = Clock::now();
        session->write(std::string(1, c));
        drain.until(std::string(1, c), std::chrono::seconds(10));
        us.push_back(seconds_since(t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    std::printf("(b) echo latency: p50 %.0f us, p99 %.0f us\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    session->close();
    return 0;
}
