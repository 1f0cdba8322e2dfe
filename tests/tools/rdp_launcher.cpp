// Starts the RDP shadow-server fixture for a test written in another
// language, with a small X client on the server's display that records
// what the remote desktop's user does. The server's root window changes
// colour every 100 ms, or with --still stays grey (0x808080) until a burst.
//
// The client is a blue window of 200 x 200 pixels at (100, 100); the input
// focus follows the pointer, so typing after a click on the window reaches
// it. It records the text of every key press and counts button presses.
// Key repeat is off on that display.
//
// Prints one JSON line {"port":N,"user":"...","password":"...","display":":N"}
// once the server listens, then reads commands, one per line:
//   pointer   answers "X Y", the pointer's position on the server's display
//   typed     answers the text typed into the window so far, as a JSON string
//   clicks    answers the number of button presses on the window
//   window    answers "X Y W H", the window's place
//   clients   answers the number of TCP connections the server holds open
//   recert    restarts the server with a new certificate on the same port
//             ("restarted" or "failed")
//   burst MS RRGGBB
//             repaints the whole screen (the root window) in a new colour
//             every 10 ms for MS milliseconds, then paints it RRGGBB once;
//             answers the monotonic clock in nanoseconds (Node's
//             process.hrtime) when that last colour was on the display. The
//             burst's colours all have blue 0x40, so a last colour with
//             another blue is never one of them
// End of input stops everything and exits.
#include "rdp/shadow.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kLeft = 100, kTop = 100, kSize = 200;
constexpr unsigned long kStillGrey = 0x808080;

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Established TCP connections whose local end is the server's port.
int clients(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) ++n;
    }
    return n;
}

class Recorder {
  public:
    bool start(const std::string& name) {
        m_display = XOpenDisplay(name.c_str());
        if (!m_display) return false;
        int screen = DefaultScreen(m_display);
        Window root = RootWindow(m_display, screen);
        XSetWindowAttributes attrs{};
        attrs.background_pixel = 0x0000FF;
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | ButtonPressMask;
        m_window = XCreateWindow(m_display, root, kLeft, kTop, kSize, kSize, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(m_display, m_window);
        XSetInputFocus(m_display, PointerRoot, RevertToPointerRoot, CurrentTime);
        // A busy machine may hold a key's release back for longer than the
        // X server's repeat delay; repeated keys would spoil the typed text.
        XAutoRepeatOff(m_display);
        XFlush(m_display);
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    ~Recorder() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_display) XCloseDisplay(m_display);
    }

    std::string typed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_typed;
    }
    int clicks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clicks;
    }
    std::pair<int, int> pointer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pointer;
    }

  private:
    void loop() {
        int fd = ConnectionNumber(m_display);
        while (!m_stop) {
            {
                Window root_return, child;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned mask = 0;
                XQueryPointer(m_display, DefaultRootWindow(m_display), &root_return, &child, &rx, &ry, &wx, &wy,
                              &mask);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_pointer = {rx, ry};
            }
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (event.type == ButtonPress) {
                    ++m_clicks;
                } else if (event.type == KeyPress) {
                    char text[16];
                    KeySym sym = 0;
                    int n = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                    if (sym == XK_Return) m_typed += "\n";
                    else if (n > 0) m_typed.append(text, static_cast<std::size_t>(n));
                }
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_typed;
    int m_clicks = 0;
    std::pair<int, int> m_pointer{0, 0};
};

// The root window's background painted for a burst, then the last colour;
// the monotonic time once the X server has drawn it.
long long burst(const std::string& display, int ms, unsigned long last) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    Window root = DefaultRootWindow(d);
    auto paint = [&](unsigned long colour) {
        XSetWindowBackground(d, root, colour);
        XClearWindow(d, root);
        XSync(d, False);
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // An odd factor walks through the colours before one repeats.
    for (unsigned long i = 1; std::chrono::steady_clock::now() < end; ++i) {
        paint(((i * 0x9E3779UL) & 0xFFFF00UL) | 0x40);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    paint(last & 0xFFFFFF);
    long long at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    XCloseDisplay(d);
    return at;
}

} // namespace

int main(int argc, char** argv) {
    // --still: a desktop that changes only when told to (burst), its root grey.
    bool still = argc > 1 && std::string(argv[1]) == "--still";
    std::string why;
    qarn::test::ShadowLook look;
    look.paint = !still;
    auto server = qarn::test::ShadowServer::start(qarn::test::ShadowSecurity::Nla, &why, look);
    if (!server) {
        std::cerr << "rdp fixture: " << why << "\n";
        return 1;
    }
    Recorder recorder;
    if (!recorder.start(server->display())) {
        std::cerr << "rdp fixture: cannot open the server's display\n";
        return 1;
    }
    if (still) burst(server->display(), 0, kStillGrey);
    std::cout << "{\"port\":" << server->port() << ",\"user\":" << json_string(qarn::test::ShadowServer::user())
              << ",\"password\":" << json_string(qarn::test::ShadowServer::password())
              << ",\"display\":" << json_string(server->display()) << "}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "pointer") {
            auto [x, y] = recorder.pointer();
            std::cout << x << " " << y << std::endl;
        } else if (line == "typed") {
            std::cout << json_string(recorder.typed()) << std::endl;
        } else if (line == "clicks") {
            std::cout << recorder.clicks() << std::endl;
        } else if (line == "clients") {
            std::cout << clients(server->port()) << std::endl;
        } else if (line == "recert") {
            std::cout << (server->restart_with_new_certificate(&why) ? "restarted" : "failed") << std::endl;
        } else if (line == "window") {
            std::cout << kLeft << " " << kTop << " " << kSize << " " << kSize << std::endl;
        } else if (line.rfind("burst ", 0) == 0) {
            std::istringstream in(line.substr(6));
            int ms = 0;
            std::string hex;
            in >> ms >> hex;
            std::cout << burst(server->display(), ms, std::strtoul(hex.c_str(), nullptr, 16)) << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
