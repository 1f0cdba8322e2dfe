// Reads what an X display shows, for tests and benchmarks written in
// another language: what the user sees, after the toolkit and compositor
// have drawn it, not what a page or a program believes it drew.
//
//   qarn-test-xscreen DISPLAY
//
// Prints one JSON line {"display":"DISPLAY"} once the display is open, then reads commands, one per line:
//   count RRGGBB TOL         answers the number of pixels of the root window
//                            whose channels are each within TOL of the colour
//   wait RRGGBB TOL N MS     looks at the root window again and again until at
//                            least N pixels have that colour (every 4th pixel
//                            of every 4th row is looked at, so N counts those)
//                            or MS milliseconds have passed; answers the
//                            monotonic clock in nanoseconds when seen (the
//                            clock of Node's process.hrtime), or "timeout"
//   now                      answers the monotonic clock in nanoseconds
// End of input exits.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Colour {
    int r, g, b;
};

bool close_to(unsigned long pixel, Colour c, int tol) {
    int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
        b = static_cast<int>(pixel & 0xFF);
    return std::abs(r - c.r) <= tol && std::abs(g - c.g) <= tol && std::abs(b - c.b) <= tol;
}

// Pixels of the colour on the root window, every `step`-th pixel of every `step`-th row.
long count(Display* d, Colour c, int tol, int step) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, root, &a)) return -1;
    XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) return -1;
    long n = 0;
    for (int y = 0; y < a.height; y += step)
        for (int x = 0; x < a.width; x += step)
            if (close_to(XGetPixel(img, x, y), c, tol)) ++n;
    XDestroyImage(img);
    return n;
}

Colour parse(const std::string& hex) {
    unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qarn-test-xscreen DISPLAY\n";
        return 2;
    }
    Display* d = XOpenDisplay(argv[1]);
    if (!d) {
        std::cerr << "qarn-test-xscreen: cannot open " << argv[1] << "\n";
        return 1;
    }
    std::cout << "{\"display\":\"" << argv[1] << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, hex;
        in >> command;
        if (command == "count") {
            int tol = 0;
            in >> hex >> tol;
            std::cout << count(d, parse(hex), tol, 1) << std::endl;
        } else if (command == "wait") {
            int tol = 0;
            long wanted = 0, ms = 0;
            in >> hex >> tol >> wanted >> ms;
            Colour c = parse(hex);
            auto end = Clock::now() + std::chrono::milliseconds(ms);
            long long seen = -1;
            while (Clock::now() < end) {
                long long at = now_ns();
                if (count(d, c, tol, 4) >= wanted) {
                    seen = at;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (seen < 0) std::cout << "timeout" << std::endl;
            else std::cout << seen << std::endl;
        } else if (command == "now") {
            std::cout << now_ns() << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    XCloseDisplay(d);
    return 0;
}
