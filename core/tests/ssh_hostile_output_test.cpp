// Output that libvterm 0.1.4 alone cannot take, printed by a real shell
// through sshd: each leaves the session working, so that a command typed
// after it prints, on the screen model too, at the sizes that reach the
// faults (one column included).
#include "ssh_support.hpp"

#include <string>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

class SshHostileOutputTest : public SuiteSshd<SshHostileOutputTest> {};

struct HostileRow {
    const char* name;
    const char* printf_text; // the argument of the shell's printf
    std::uint32_t cols = 80, rows = 24;
};

TEST_F(SshHostileOutputTest, EachLeavesTheTerminalWorking) {
    const HostileRow rows[] = {
        {"17 parameters, the last a number", R"(\033[;;;;;;;;;;;;;;;;1094795585mX\n)"},
        {"17 numbered parameters", R"(\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mX\n)"},
        {"40 empty parameters", R"(\033[;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;mX\n)"},
        {"40 ones for a cursor move",
         R"(\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1H\n)"},
        {"REP first", R"(\033[3b)"},
        {"REP after erasing", R"(\033[2J\033[H\033[b)"},
        {"REP after a wide glyph at the margin", R"(\344\270\255\033[1;80H\033[b\n)"},
        {"insert mode and NEL in UTF-8", R"(\033[4h\302\205A\033[4l\n)"},
        {"insert mode and U+009E", R"(ab\033[4h\302\236A\033[4l\n)"},
        {"a wide glyph on one column", R"(\344\270\255\n)", 1},
        {"an emoji on one column", R"(a\360\237\230\200\n)", 0},
    };
    int n = 0;
    for (const HostileRow& row : rows) {
        SCOPED_TRACE(row.name);
        ++n;
        TestKnownHosts known;
        Events events;
        ssh::SshParams p;
        p.target = password_hop(*s_server);
        p.cols = row.cols;
        p.rows = row.rows;
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        ssh::SshSession session = std::move(r).take();
        session.start();
        ASSERT_TRUE(events.wait_output("$ ")) << events.output;
        // The command line reads as the shell echoes it; only printf's output is hostile.
        session.write(std::string("printf '") + row.printf_text + "'\n");
        const std::string mark = "typed-" + std::to_string(n * 7);
        session.write("echo typed-$((" + std::to_string(n) + "*7))\n");
        EXPECT_TRUE(events.wait_output(mark + "\r\n")) << events.output;
        // The screen model read it too (wrapped rows are joined).
        bool shown = false;
        for (int i = 0; i < 100 && !shown; ++i) {
            shown = session.screen_text().text.find(mark) != std::string::npos;
            if (!shown) events.wait([] { return false; }, 50ms);
        }
        EXPECT_TRUE(shown) << session.screen_text().text;
        session.close();
    }
}

} // namespace
} // namespace qarn::test
