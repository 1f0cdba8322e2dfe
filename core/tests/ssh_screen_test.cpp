// The screen model against tmux: the same bytes fed to both must read back
// as the same text (tmux capture-pane with wrapped lines joined).
#include "ssh/keepalive.hpp"
#include "ssh/screen.hpp"
#include "sshd/sshd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qarn::test {
namespace {

// Lines without trailing blanks, and no empty lines at the end.
std::string normalize(const std::string& text) {
    std::string out, line;
    for (char c : text + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
        line.clear();
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    int cols = 40;
    int rows = 10;
};

// What tmux shows for each case: one server, one session per case, started
// together; each pane signals once it has written its bytes.
std::vector<std::string> tmux_screens(const std::vector<Case>& cases) {
    TempDir dir;
    const std::string sock = "qarn-screen-" + std::to_string(::getpid());
    const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto file = dir.path / std::to_string(i);
        spit(file, cases[i].bytes);
        const std::string pane = "stty -opost -echo; cat " + file.string() + "; tmux -L " + sock +
                                 " wait-for -S done-" + std::to_string(i) + "; exec sleep 60";
        run_command(tmux + "new-session -d -s c" + std::to_string(i) + " -x " + std::to_string(cases[i].cols) + " -y " +
                    std::to_string(cases[i].rows) + " \"" + pane + "\"");
    }
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        run_command(tmux + "wait-for done-" + std::to_string(i));
        // The pane had written everything before the signal; a round trip
        // through the server lets it finish parsing.
        run_command(tmux + "display -p -t c" + std::to_string(i) + " '#{cursor_x}' >/dev/null");
        shown.push_back(command_output(tmux + "capture-pane -p -J -t c" + std::to_string(i)));
    }
    run_command(tmux + "kill-server");
    return shown;
}

TEST(SshScreen, MatchesTmux) {
    const std::string long_line(95, 'x');
    std::string many;
    for (int i = 0; i < 14; ++i)
        many += "line " + std::to_string(i) + " " + std::string(45, static_cast<char>('a' + i)) + "\r\n";
    const std::vector<Case> cases = {
        {"plain lines", "one\r\ntwo\r\n\r\nfour"},
        {"colours", "\x1b[31mred\x1b[0m \x1b[1;4;42mbold\x1b[0m plain"},
        {"cursor moves", "\x1b[3;5Hx\x1b[1;1Hy\x1b[2Cz\x1b[B\x1b[Dw\x1b[10;40Hend"},
        {"wrapped line", long_line + "\r\nnext"},
        {"wrapped lines scrolling", many},
        {"exact width then newline", std::string(40, 'e') + "\r\nnext"},
        {"words across the wrap", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bb cc dd"},
        {"erase to end of line", "abcdef\x1b[3D\x1b[K!"},
        {"erase screen", "gone\x1b[2J\x1b[Hkept"},
        {"wide characters", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok"},
        {"alternate screen left", "main\x1b[?1049halt\x1b[?1049l"},
        {"alternate screen in use", "main\x1b[?1049h\x1b[Halt"},
        {"tab", "a\tb"},
        {"insert line", "1\r\n2\r\n3\x1b[2;1H\x1b[Lnew"},
        {"scroll region", "\x1b[2;4r\x1b[4;1Ha\r\nb\r\nc\r\nd\x1b[r"},
    };
    const auto shown = tmux_screens(cases);
    ASSERT_EQ(shown.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ssh::Screen screen(static_cast<std::uint16_t>(c.rows), static_cast<std::uint16_t>(c.cols));
        // Split feeds must not matter.
        for (std::size_t at = 0; at < c.bytes.size(); at += 7)
            screen.feed(std::string_view(c.bytes).substr(at, 7));
        EXPECT_EQ(normalize(screen.text().text), normalize(shown[i]));
    }
}

TEST(SshScreen, EmptyScreenAndClampedSizes) {
    auto [rows, cols] = ssh::dims(0, 5000);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 1000);
    EXPECT_EQ(ssh::dims(24, 80), (std::pair<std::uint16_t, std::uint16_t>(24, 80)));
    ssh::Screen screen(24, 80);
    auto t = screen.text();
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(t.cursor_row, 0);
    EXPECT_EQ(t.cursor_col, 0);
    EXPECT_EQ(t.rows, 24);
    EXPECT_EQ(t.cols, 80);
    screen.feed("ab\r\ncd");
    screen.resize(5, 7);
    t = screen.text();
    EXPECT_EQ(t.rows, 5);
    EXPECT_EQ(t.cols, 7);
    EXPECT_EQ(t.cursor_row, 1);
    EXPECT_EQ(t.cursor_col, 2);
}

TEST(SshKeepalive, ProbesThenGivesUp) {
    using namespace std::chrono_literals;
    const auto t0 = ssh::Keepalive::Clock::time_point{} + 1000s;
    ssh::Keepalive k(t0);
    using A = ssh::Keepalive::Action;
    struct Step {
        std::chrono::seconds at;
        bool received;
        A action;
    };
    const Step steps[] = {
        {29s, false, A::None},  {30s, false, A::Probe},   {45s, false, A::None},   {50s, true, A::None},
        {79s, false, A::None},  {80s, false, A::Probe},   {110s, false, A::Probe}, {140s, false, A::Probe},
        {169s, false, A::None}, {170s, false, A::GiveUp},
    };
    for (const Step& s : steps) {
        if (s.received) k.received(t0 + s.at);
        EXPECT_EQ(k.poll(t0 + s.at), s.action) << s.at.count();
    }
    ssh::Keepalive fresh(t0);
    EXPECT_EQ(fresh.deadline(), t0 + 30s);
}

} // namespace
} // namespace qarn::test
