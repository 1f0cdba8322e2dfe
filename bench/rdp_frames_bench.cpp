// Remote desktop frames: how many frames and bytes per second the session
// hands on for a full-screen change at 1280x800, against FreeRDP's own
// xfreerdp connected to the same shadow server in the same run, and the
// input round trip (a pointer move queued on the session until the
// server's X display reports the pointer there), p50.
//
// Ours is measured where the session hands frames to the page's channel
// (a consumer that acknowledges each frame at once, as a page that keeps
// up does); the forwarder, WebKit and the canvas are not in the figure.
// xfreerdp is measured on its window in a display of its own, through
// XDamage.
//
// Every change the painter makes is a colour never shown before, so a
// frame counts when the desktop's last pixel (bottom right, drawn last)
// has a colour the viewer did not show before: in our frames as they reach
// the page, in xfreerdp's window after each burst of damage. That counts
// whole pictures the same way on both sides, however either draws them in
// pieces. Bytes are what each hands on: our frames' RGBA bytes, xfreerdp's
// damaged area x 4 (an area it draws twice counts twice, so its bytes can
// exceed its pictures). Our frames as delivered are printed too.
//
// With bitmap updates (no surface codec announced, by either client here)
// the shadow server sends no frame markers, gets no frame acknowledgements
// and so never raises its capture rate: it grabs the screen every
// 1000 / 16 ms (integer milliseconds), which caps both clients alike; the
// cap is printed beside the figures.
//
// Rounds alternate, ours then xfreerdp's, each with a connection of its
// own; the figures printed are the medians of the rounds, and the ratio is
// that of the medians.
//
//   rdp_frames_bench [seconds per round] [rounds]
#include "rdp/session.hpp"
#include "rdp/shadow.hpp"
#include "rdp/input.hpp"
#include "json/value.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
    double frames = 0, bytes = 0; // per second: new pictures, bytes handed on
    double delivered = 0;         // ours: frames handed to the page
};

constexpr int kWidth = 1280, kHeight = 800;

// The colour of the desktop's last pixel in a frame that covers it.
std::optional<std::uint32_t> last_pixel(const events::Frame& f) {
    if (f.x + f.width != kWidth || f.y + f.height != kHeight || f.rgba.size() < 4) return std::nullopt;
    const std::uint8_t* p = f.rgba.data() + f.rgba.size() - 4;
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// Full-screen colour changes as fast as the X server takes them, each in a
// colour not seen before: with a few colours in turn, the server's capture
// (every 62 ms) now and then found the colour of its last capture again,
// saw no change and sent no frame, as often as the timing of the painter
// against the capture happened to make it.
void paint(const std::string& display, std::atomic<bool>& stop) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    Window root = DefaultRootWindow(d);
    for (unsigned long i = 1; !stop; ++i) {
        // An odd factor walks through all 2^24 colours before one repeats.
        XSetWindowBackground(d, root, (i * 0x9E3779UL) & 0xFFFFFFUL);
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
    p.width = kWidth;
    p.height = kHeight;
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
    // What the page shows when the count begins; only changes count.
    std::optional<std::uint32_t> shown;
    auto warm = Clock::now() + 2s;
    while (Clock::now() < warm) {
        auto p = rx.pop_until(warm);
        if (p.status != runtime::Wait::Item) continue;
        if (auto* f = std::get_if<events::Frame>(&*p.item)) {
            if (auto colour = last_pixel(*f)) shown = colour;
            gate->acknowledged(f->rgba.size());
        }
        if (auto* c = std::get_if<events::Closed>(&*p.item))
            std::fprintf(stderr, "closed: %s\n", c->parts.empty() ? "" : c->parts[0].code.c_str());
    }
    std::uint64_t pictures = 0, delivered = 0, bytes = 0;
    auto began = Clock::now(), end = began + span;
    while (Clock::now() < end) {
        auto p = rx.pop_until(end);
        if (p.status != runtime::Wait::Item) continue;
        if (auto* f = std::get_if<events::Frame>(&*p.item)) {
            ++delivered;
            bytes += f->rgba.size();
            if (auto colour = last_pixel(*f); colour && colour != shown) {
                ++pictures;
                shown = colour;
            }
            gate->acknowledged(f->rgba.size());
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - began).count();
    return {pictures / s, bytes / s, delivered / s};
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

// The colour of the last pixel of xfreerdp's window.
std::optional<std::uint32_t> corner(Display* d, Window win) {
    XImage* img = XGetImage(d, win, kWidth - 1, kHeight - 1, 1, 1, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::uint32_t colour = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return colour;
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
        std::string size = "/size:" + std::to_string(kWidth) + "x" + std::to_string(kHeight);
        std::string u = std::string("/u:") + test::ShadowServer::user();
        std::string pw = std::string("/p:") + test::ShadowServer::password();
        ::execlp("xfreerdp", "xfreerdp", v.c_str(), u.c_str(), pw.c_str(), "/cert:ignore", size.c_str(),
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
        std::uint64_t pictures = 0, bytes = 0;
        std::optional<std::uint32_t> shown = corner(d, win);
        auto began = Clock::now(), end = began + span;
        while (Clock::now() < end) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
            bool damaged = false;
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type != damage_event + XDamageNotify) continue;
                auto* dn = reinterpret_cast<XDamageNotifyEvent*>(&e);
                bytes += std::uint64_t{dn->area.width} * dn->area.height * 4;
                damaged = true;
            }
            if (!damaged) continue;
            // One look after each burst of damage: pictures come a capture
            // apart, so each is seen before the next is drawn.
            if (auto colour = corner(d, win); colour && colour != shown) {
                ++pictures;
                shown = colour;
            }
        }
        double s = std::chrono::duration<double>(Clock::now() - began).count();
        out = Rate{pictures / s, bytes / s};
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
    std::vector<double> our_frames, our_bytes, our_delivered, their_frames, their_bytes, pointer;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); // a window gone mid-look is no failure
    std::printf("rdp frames, full-screen change at 1280x800 on the shadow server, %d alternating rounds of %lld s\n",
                rounds, static_cast<long long>(span.count()));
    for (int i = 0; i < rounds; ++i) {
        Round r = one_round(*server, trust, span);
        std::printf("  round %d: ours %5.1f frames/s (%5.1f delivered) %6.1f MB/s, xfreerdp %5.1f frames/s "
                    "%6.1f MB/s, pointer %.2f ms\n",
                    i + 1, r.ours ? r.ours->frames : 0, r.ours ? r.ours->delivered : 0, r.ours ? r.ours->bytes / 1e6 : 0,
                    r.theirs ? r.theirs->frames : 0, r.theirs ? r.theirs->bytes / 1e6 : 0, r.pointer_ms);
        std::fflush(stdout);
        if (r.ours) {
            our_frames.push_back(r.ours->frames);
            our_bytes.push_back(r.ours->bytes);
            our_delivered.push_back(r.ours->delivered);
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
    std::printf("median of %d rounds (frames: new pictures shown):\n", rounds);
    std::printf("  qarnview session: %6.1f frames/s %7.1f MB/s (%.1f frames/s delivered to the page)\n", mf, mb / 1e6,
                median(our_delivered));
    if (!their_frames.empty()) {
        std::printf("  xfreerdp        : %6.1f frames/s %7.1f MB/s (damaged area)\n", tf, tb / 1e6);
        std::printf("  ratio ours/xfreerdp: frames %.2f (aim >= 1.00), bytes %.2f\n", tf ? mf / tf : 0,
                    tb ? mb / tb : 0);
        std::printf("  the server's capture ceiling on this path: %.1f frames/s\n", 1000.0 / (1000 / 16));
    } else {
        std::printf("  xfreerdp: could not be measured (no window appeared)\n");
    }
    std::printf("  input round trip (pointer move to the server's X pointer), p50: %.2f ms\n", median(pointer));
    return 0;
}
