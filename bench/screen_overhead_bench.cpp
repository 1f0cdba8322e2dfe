// What the screen model costs over its parser: the files of the session
// benchmark (text lines, one wrapping line, coloured words, full-screen
// redraws) fed in 4 KiB pieces, as the channel hands them over, to
// - our Screen, skipping what scrolls off (Parse::Visible),
// - our Screen, parsing every byte (Parse::Every),
// - libvterm 0.1.4 alone, with no guard, no feeder and no callbacks,
// side by side in one run; the ratio is libvterm's time over ours (above 1:
// faster than the bare parser).
//
// Usage: screen_overhead_bench [MiB a file, default 2] [file size mode]
// With a case (file: lines, wrapping, coloured, redraw; size: 80x24 or
// 118x34; mode: visible, every, libvterm) only that case runs, once, in
// feed_all(): count its instructions with
//   valgrind --tool=callgrind --toggle-collect='*feed_all*' screen_overhead_bench 2 redraw 80x24 every
// (needs node for the files)
#include "ssh/screen.hpp"

#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qarn;
using Clock = std::chrono::steady_clock;

struct Size {
    int cols, rows;
};

struct File {
    const char* name;
    std::string bytes; // as the terminal receives them
    Size only{0, 0};   // the size a redraw is made for; {0, 0}: any
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    return raw.str();
}

// What the terminal receives of a file that `cat` prints on a pty (onlcr).
std::string as_received(const std::string& raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 16);
    for (char c : raw) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void run_or_exit(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// The files of ssh_session_bench, made the same way.
std::vector<File> make_files(long mib) {
    const fs::path dir = fs::temp_directory_path() / ("qarn-screen-overhead-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string size = std::to_string(mib << 20);
    auto path = [&](const std::string& name) { return (dir / name).string(); };
    run_or_exit("yes 'a line of text: the quick brown fox jumps over the lazy dog 0123456789' | head -c " + size +
                " > " + path("lines"));
    run_or_exit("head -c " + size + " /dev/zero | tr '\\000' a > " + path("wrapping"));
    auto generated = [&](const char* kind, Size s) {
        const std::string name = std::string(kind) + std::to_string(s.cols);
        run_or_exit("node " QARN_SOURCE_DIR "/bench/output_files.mjs " + std::string(kind) + " " + size + " " +
                    path(name) + " " + std::to_string(s.cols) + " " + std::to_string(s.rows));
        return name;
    };
    std::vector<File> files = {
        {"lines", as_received(read_file(path("lines"))), {0, 0}},
        {"wrapping", as_received(read_file(path("wrapping"))), {0, 0}},
        {"coloured", as_received(read_file(path(generated("coloured", {80, 24})))), {0, 0}},
        {"redraw", as_received(read_file(path(generated("redraw", {80, 24})))), {80, 24}},
        {"redraw", as_received(read_file(path(generated("redraw", {118, 34})))), {118, 34}},
    };
    fs::remove_all(dir);
    return files;
}

enum class Mode { Visible, Every, Libvterm };

// libvterm as the screen model sets it up, with nothing of ours around it.
std::size_t bare_libvterm(const std::string& bytes, Size size) {
    VTerm* vt = vterm_new(size.rows, size.cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_CELL);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        vterm_input_write(vt, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
    VTermScreenCell cell;
    vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
    vterm_free(vt);
    return cell.chars[0];
}

// Feeds the file once; what it answers only keeps the work from being left out.
[[gnu::noinline]] std::size_t feed_all(const std::string& bytes, Size size, Mode mode) {
    if (mode == Mode::Libvterm) return bare_libvterm(bytes, size);
    ssh::Screen screen(static_cast<std::uint16_t>(size.rows), static_cast<std::uint16_t>(size.cols),
                       mode == Mode::Every ? ssh::Parse::Every : ssh::Parse::Visible);
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        screen.feed(std::string_view(bytes).substr(at, 4096));
    return screen.text().text.size(); // what is held back gets parsed too
}

// The median of three runs, in seconds.
double timed(const std::string& bytes, Size size, Mode mode) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        feed_all(bytes, size, mode);
        runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

bool fits(const File& f, Size s) { return f.only.cols == 0 || (f.only.cols == s.cols && f.only.rows == s.rows); }

int one_case(const std::vector<File>& files, const std::string& name, const std::string& size_text,
             const std::string& mode_text) {
    const Size size = size_text == "118x34" ? Size{118, 34} : Size{80, 24};
    const Mode mode = mode_text == "every" ? Mode::Every : mode_text == "libvterm" ? Mode::Libvterm : Mode::Visible;
    for (const File& f : files) {
        if (f.name == name && fits(f, size)) {
            std::printf("%s %dx%d %s: %zu bytes, %zu\n", f.name, size.cols, size.rows, mode_text.c_str(),
                        f.bytes.size(), feed_all(f.bytes, size, mode));
            return 0;
        }
    }
    std::fprintf(stderr, "no such case: %s %s\n", name.c_str(), size_text.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 2;
    const std::vector<File> files = make_files(mib);
    if (argc > 4) return one_case(files, argv[2], argv[3], argv[4]);
    for (const Size size : {Size{80, 24}, Size{118, 34}}) {
        for (const File& f : files) {
            if (!fits(f, size)) continue;
            const double mb = static_cast<double>(f.bytes.size()) / (1 << 20);
            const double bare = timed(f.bytes, size, Mode::Libvterm);
            const double visible = timed(f.bytes, size, Mode::Visible);
            const double every = timed(f.bytes, size, Mode::Every);
            std::printf("%dx%d %-8s MiB/s median of 3: libvterm alone %.0f, ours visible %.0f, every %.0f; "
                        "ratio libvterm/ours visible %.2f, every %.2f\n",
                        size.cols, size.rows, f.name, mb / bare, mb / visible, mb / every, bare / visible,
                        bare / every);
            std::fflush(stdout);
        }
    }
    return 0;
}
