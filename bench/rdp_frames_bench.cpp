// Remote desktop frames: how many frames and bytes per second the session
// hands on for a full-screen change at 1280x800, against FreeRDP's own
// xfreerdp connected to the same shadow server in the same run, and the
// input round trip (a pointer move queued on the session until the
// server's X display reports the pointer there), p50.
//
// Ours is measured where the session hands frames to the page's channel
// (a consumer that acknowledges each frame at once, as a page that keeps
// up does); the forwarder, WebKit and the canvas are not in the figure.
// xfreerdp is measured by XDamage on its window in a display of its own:
// bytes are damaged area x 4, frames are bursts of damage (events closer
// than 4 ms apart count as one frame).
//
// Rounds alternate, ours then xfreerdp's, each with a connection of its
// own; the figures printed are the medians of the rounds, and the ratio is
// that of the medians. Damage bursts overcount xfreerdp's frames (one
// server frame drawn in pieces more than 4 ms apart counts twice), so the
// full-frame figure (bytes per second over the 1280x800x4 bytes of one
// whole frame) is printed beside the counts for both.
//
//   rdp_frames_bench [seconds per round] [rounds]
#include "rdp/session.hpp"
#include "rdp/shadow.hpp"
#include "rdp/input.hpp"
#include "json/value.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Rate {
    double frames = 0, bytes = 0; // per second
};

// Full-screen colour changes as fast as the X server takes them.
void paint(const std::string& display, std::atomic<bool>& stop) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    Window root = DefaultRootWindow(d);
    const unsigned long colours[] = {0xD02030, 0x20D030, 0x3020D0};
    for (unsigned i = 0; !stop; ++i) {
        XSetWindowBackground(d, root, colours[i % 3]);
        XClearWindow(d, root);
        XSync(d, False);
        std::this_thread::sleep_for(5ms);
    }
    XCloseDisplay(d);
}

rdp::RdpParams params(std::uint16_t port) {
    rdp::RdpParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.username = test::ShadowServer::user();
    p.password = Secret(test::ShadowServer::password());
    p.width = 1280;
    p.height = 800;
    return p;
}

std::optional<rdp::RdpSession> open(std::uint16_t port, runtime::Sender<events::SessionEvent> tx,
                                    std::shared_ptr<runtime::OutputGate> gate, const Shared<KnownHosts>& trust) {
    auto promise = std::make_shared<std::promise<Result<rdp::RdpSession>>>();
    auto future = promise->get_future();
    rdp::connect(params(port), trust, std::move(tx),
                 [promise](Result<rdp::RdpSession> r) { promise->set_value(std::move(r)); }, {}, gate);
    if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
    auto r = future.get();
    if (!r.ok()) {
        std::fprintf(stderr, "open failed: %s\n", r.error().display().c_str());
        return std::nullopt;
    }
    return std::move(r).take();
}

Rate ours(rdp::RdpSession& session, runtime::Receiver<events::SessionEvent>& rx,
          const std::shared_ptr<runtime::OutputGate>& gate, std::chrono::seconds span) {
    session.start();
    auto warm = Clock::now() + 2s;
    while (Clock::now() < warm) {
        auto p = rx.pop_until(warm);
        if (p.status != runtime::Wait::Item) continue;
        if (auto* f = std::get_if<events::Frame>(&*p.item)) gate->acknowledged(f->rgba.size());
        if (auto* c = std::get_if<events::Closed>(&*p.item))
            std::fprintf(stderr, "closed: %s\n", c->parts.empty() ? "" : c->parts[0].code.c_str());
    }
    std::uint64_t frames = 0, bytes = 0;
    auto began = Clock::now(), end = began + span;
    while (Clock::now() < end) {
        auto p = rx.pop_until(end);
        if (p.status != runtime::Wait::Item) continue;
        if (auto* f = std::get_if<events::Frame>(&*p.item)) {
            ++frames;
            bytes += f->rgba.size();
            gate->acknowledged(f->rgba.size());
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - began).count();
    return {frames / s, bytes / s};
}

// The pointer moves between two points; each time until the server's
// display reports it there.
double pointer_p50_ms(rdp::RdpSession& session, runtime::Receiver<events::SessionEvent>& rx,
                      const std::shared_ptr<runtime::OutputGate>& gate, const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) {
            auto p = rx.pop_until(Clock::now() + 50ms);
            if (p.status == runtime::Wait::Item)
                if (auto* f = std::get_if<events::Frame>(&*p.item)) gate->acknowledged(f->rgba.size());
        }
    });
    std::vector<double> samples;
    for (int i = 0; i < 60; ++i) {
        int x = 100 + (i % 2) * 400, y = 100 + (i % 3) * 150;
        rdp::MouseMove m;
        m.x = static_cast<std::uint16_t>(x);
        m.y = static_cast<std::uint16_t>(y);
        auto t0 = Clock::now();
        session.input({m});
        for (;;) {
            Window r, c;
            int rx_, ry_, wx, wy;
            unsigned mask;
            XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx_, &ry_, &wx, &wy, &mask);
            if (rx_ == x && ry_ == y) break;
            if (Clock::now() - t0 > 5s) break;
            std::this_thread::sleep_for(200us);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    stop = true;
    drain.join();
    XCloseDisplay(d);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

int start_xvfb(int& display) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    int pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                 nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) > 0) (void)!::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    display = std::atoi(buf);
    return pid;
}

// xfreerdp in a display of its own; its window's damage counted for `span`.
std::optional<Rate> theirs(std::uint16_t port, std::chrono::seconds span) {
    int number = -1;
    int xvfb = start_xvfb(number);
    if (xvfb < 0) return std::nullopt;
    std::string display = ":" + std::to_string(number);
    Display* d = nullptr;
    for (int i = 0; i < 100 && !(d = XOpenDisplay(display.c_str())); ++i) std::this_thread::sleep_for(50ms);
    if (!d) return std::nullopt;
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(d, &damage_event, &damage_error)) return std::nullopt;
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XFlush(d);
    char home[] = "/tmp/qarn-xfreerdp-XXXXXX";
    if (!::mkdtemp(home)) return std::nullopt;
    int pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("HOME", home, 1);
        std::string v = "/v:127.0.0.1:" + std::to_string(port);
        std::string u = std::string("/u:") + test::ShadowServer::user();
        std::string pw = std::string("/p:") + test::ShadowServer::password();
        ::execlp("xfreerdp", "xfreerdp", v.c_str(), u.c_str(), pw.c_str(), "/cert:ignore", "/size:1280x800",
                 "/bpp:32", "/sec:tls", "-decorations", "/gdi:sw", nullptr);
        ::_exit(127);
    }
    std::optional<Rate> out;
    Window win = 0;
    auto deadline = Clock::now() + 30s;
    while (!win && Clock::now() < deadline) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify) win = e.xmap.window;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (win) {
        XDamageCreate(d, win, XDamageReportRawRectangles);
        XFlush(d);
        std::this_thread::sleep_for(2s);
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
        std::uint64_t frames = 0, bytes = 0;
        auto last = Clock::time_point{};
        auto began = Clock::now(), end = began + span;
        while (Clock::now() < end) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type != damage_event + XDamageNotify) continue;
                auto* dn = reinterpret_cast<XDamageNotifyEvent*>(&e);
                bytes += std::uint64_t{dn->area.width} * dn->area.height * 4;
                auto now = Clock::now();
                if (now - last > 4ms) ++frames;
                last = now;
            }
        }
        double s = std::chrono::duration<double>(Clock::now() - began).count();
        out = Rate{frames / s, bytes / s};
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    XCloseDisplay(d);
    ::kill(xvfb, SIGKILL);
    ::waitpid(xvfb, nullptr, 0);
    std::filesystem::remove_all(home);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Round {
    std::optional<Rate> ours, theirs;
    double pointer_ms = -1;
};

Round one_round(test::ShadowServer& server, const Shared<KnownHosts>& trust, std::chrono::seconds span) {
    Round r;
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto gate = std::make_shared<runtime::OutputGate>();
    if (auto session = open(server.port(), std::move(tx), gate, trust)) {
        r.ours = ours(*session, rx, gate, span);
        r.pointer_ms = pointer_p50_ms(*session, rx, gate, server.display());
        session->close();
    }
    // The server takes the next client once the last one has gone.
    for (int i = 0; i < 100 && rdp::running_desktops() > 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    for (int attempt = 0; attempt < 2 && !r.theirs; ++attempt) r.theirs = theirs(server.port(), span);
    std::this_thread::sleep_for(500ms);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string why;
    auto server = test::ShadowServer::start(test::ShadowSecurity::Tls, &why, test::ShadowLook{false, 1280, 800});
    if (!server) {
        std::fprintf(stderr, "shadow server: %s\n", why.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread painter([&] { paint(server->display(), stop); });

    auto dir = std::filesystem::temp_directory_path() / ("qarn-rdp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto trust = make_shared_guarded<KnownHosts>(dir / "rdp_trust.json");
    std::vector<double> our_frames, our_bytes, their_frames, their_bytes, pointer;
    std::printf("rdp frames, full-screen change at 1280x800 on the shadow server, %d alternating rounds of %lld s\n",
                rounds, static_cast<long long>(span.count()));
    for (int i = 0; i < rounds; ++i) {
        Round r = one_round(*server, trust, span);
        std::printf("  round %d: ours %6.1f frames/s %7.1f MB/s, xfreerdp %6.1f frames/s %7.1f MB/s, pointer %.2f ms\n",
                    i + 1, r.ours ? r.ours->frames : 0, r.ours ? r.ours->bytes / 1e6 : 0,
                    r.theirs ? r.theirs->frames : 0, r.theirs ? r.theirs->bytes / 1e6 : 0, r.pointer_ms);
        std::fflush(stdout);
        if (r.ours) {
            our_frames.push_back(r.ours->frames);
            our_bytes.push_back(r.ours->bytes);
        }
        if (r.theirs) {
            their_frames.push_back(r.theirs->frames);
            their_bytes.push_back(r.theirs->bytes);
        }
        if (r.pointer_ms >= 0) pointer.push_back(r.pointer_ms);
    }
    stop = true;
    painter.join();
    std::filesystem::remove_all(dir);

    double mf = median(our_frames), mb = median(our_bytes), tf = median(their_frames), tb = median(their_bytes);
    const double whole = 1280.0 * 800 * 4;
    std::printf("median of %d rounds:\n", rounds);
    std::printf("  qarnview session : %7.1f frames/s %8.1f MB/s %6.1f full frames/s\n", mf, mb / 1e6, mb / whole);
    if (!their_frames.empty()) {
        std::printf("  xfreerdp (damage): %7.1f frames/s %8.1f MB/s %6.1f full frames/s\n", tf, tb / 1e6, tb / whole);
        std::printf("  ratio ours/xfreerdp: frames %.2f (aim >= 1.00), full frames and bytes %.2f\n", tf ? mf / tf : 0,
                    tb ? mb / tb : 0);
    } else {
        std::printf("  xfreerdp: could not be measured (no window appeared)\n");
    }
    std::printf("  input round trip (pointer move to the server's X pointer), p50: %.2f ms\n", median(pointer));
    return 0;
}
