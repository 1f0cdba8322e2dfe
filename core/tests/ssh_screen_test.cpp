// The screen model against tmux: the same bytes fed to both must read back
// as the same text (tmux capture-pane with wrapped lines joined).
#include "ssh/keepalive.hpp"
#include "ssh/screen.hpp"
#include "sshd/sshd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>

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
    // Two columns at least: a wide glyph needs both.
    EXPECT_EQ(ssh::dims(5, 0), (std::pair<std::uint16_t, std::uint16_t>(5, 2)));
    EXPECT_EQ(ssh::dims(5, 1), (std::pair<std::uint16_t, std::uint16_t>(5, 2)));
    EXPECT_EQ(ssh::Screen(3, 1).text().cols, 2);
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

// A screen that loses rows keeps the rows below the cursor and moves them
// up; a cursor higher than that stops at the top row, and output goes on
// from there (libvterm alone would put it above the screen and crash on the
// next byte).
TEST(SshScreen, LosingRowsBelowAFullScreenKeepsTheCursorOnIt) {
    struct Row {
        int cursor_row;          // where the cursor stands on the 34-row screen
        std::uint16_t after_row; // the cursor's row on the 24-row screen after "new\r\n"
    };
    const Row rows[] = {{0, 1}, {1, 1}, {9, 1}, {12, 3}, {33, 23}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cursor_row);
        for (ssh::Parse parse : {ssh::Parse::Visible, ssh::Parse::Every}) {
            ssh::Screen screen(34, 118, parse);
            std::string bytes;
            for (int row = 0; row < 34; ++row)
                bytes += "\x1b[" + std::to_string(row + 1) + ";1Hrow" + std::to_string(row);
            screen.feed(bytes + "\x1b[" + std::to_string(r.cursor_row + 1) + ";1H");
            screen.resize(24, 80);
            screen.feed("new\r\n");
            const auto t = screen.text();
            EXPECT_EQ(t.cursor_row, r.after_row);
            EXPECT_EQ(t.cursor_col, 0);
            std::istringstream lines(t.text);
            std::string line;
            for (int i = 0; i < r.after_row; ++i)
                std::getline(lines, line);
            EXPECT_EQ(line.substr(0, 3), "new") << t.text;
        }
    }
}

// Which output random_output makes: text with sequences between, or the
// same with dense escape codes as well (every word its own colour, cursor
// positioning redraws), the way coloured logs and full-screen monitors write.
enum class Mix { Text, Escapes };

// Lines whose words each have their own SGR: 256 colours, truecolor (with
// semicolons or colons), bold red runs, resets, now and then one too long
// to read as a colour or one with a private leader.
std::string coloured_lines(std::mt19937& rng, int cols) {
    std::uniform_int_distribution<int> pick(0, 99);
    static const char* const kWords[] = {"request", "ok", "ERROR", "10.0.0.1:22", "93%", "a", "timeout"};
    std::string out;
    const int lines = pick(rng) % 3 == 0 ? 10 + pick(rng) : 1 + pick(rng) % 6;
    for (int l = 0; l < lines; ++l) {
        const int words = 1 + pick(rng) % 14;
        for (int w = 0; w < words; ++w) {
            const int style = pick(rng);
            if (style < 35)
                out += "\x1b[38;5;" + std::to_string(pick(rng) * 2) + "m";
            else if (style < 60)
                out += "\x1b[38;2;" + std::to_string(pick(rng)) + ";" + std::to_string(pick(rng) * 2) + ";7m";
            else if (style < 70)
                out += "\x1b[48:2::1:" + std::to_string(pick(rng)) + ":3m";
            else if (style < 85)
                out += "\x1b[1;31m";
            else if (style < 92)
                out += "\x1b[m";
            else if (style < 94)
                out += "\x1b[" + std::string(70, '1') + "m";
            else if (style < 96)
                out += "\x1b[>4;1m";
            else
                out += "\x1b[0m\x1b[K";
            out += kWords[static_cast<std::size_t>(pick(rng)) % std::size(kWords)];
            if (pick(rng) % 8 != 0) out += ' ';
        }
        if (pick(rng) % 5 == 0) out.append(static_cast<std::size_t>(cols - 3), '-');
        const int end = pick(rng) % 10;
        out += end < 6 ? "\x1b[0m\r\n" : end < 8 ? "\r\n" : end == 8 ? "\n" : "";
    }
    return out;
}

// A full-screen redraw: each row positioned, filled with coloured cells to
// the last column, an erase and a line feed at the end.
std::string redraw(std::mt19937& rng, int rows, int cols) {
    std::uniform_int_distribution<int> pick(0, 99);
    std::string out = "\x1b[H";
    for (int r = 1; r <= rows; ++r) {
        out += "\x1b[" + std::to_string(r) + ";1H";
        for (int col = 0; col < cols;) {
            const int width = std::min(cols - col, 1 + pick(rng) % 8);
            out += "\x1b[38;5;" + std::to_string(pick(rng)) + (pick(rng) < 20 ? ";48;5;9m" : "m");
            for (int i = 0; i < width; ++i)
                out += static_cast<char>('a' + pick(rng) % 26);
            col += width;
        }
        out += "\x1b[0m";
    }
    return out + "\x1b[K\r\n";
}

// Output that mixes long plain stretches (the text the screen may skip)
// with what changes how text lands: margins, autowrap, new-line and insert
// modes, double-width lines, the other grid, resets, strings, partial and
// wide UTF-8, tabs and cursor moves.
std::string random_output(std::mt19937& rng, int rows, int cols, Mix mix) {
    static const char* const kSequences[] = {
        "\x1b[31m",
        "\x1b[0m",
        "\x1b[H",
        "\x1b[5;3H",
        "\x1b[2J",
        "\x1b[K",
        "\x1b[3;6r",
        "\x1b[r",
        "\x1b[1;2r",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[20h",
        "\x1b[20l",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b#6",
        "\x1b#3",
        "\x1b#5",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b"
        "c",
        "\x1b[!p",
        "\x1b[2S",
        "\x1b[M",
        "\x1b[2L",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[?6h",
        "\x1b[?6l",
        "\x1b[?69h\x1b[2;5s",
        "\x1b[?69l",
        "\x1b]0;title\x07",
        "\x1b]2;t\x1b\\",
        "\x1bP1$r\x1b\\",
        "\xe4\xb8\x96",
        "e\xcc\x81",
        "\xe4\xb8",
        "\xc3",
        "\t",
        "\b",
        "\x1b[3D",
        "\x1b[A",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b(0",
        "\x1b(B",
        "\x1bN",
        "\x0e",
        "\x0f",
        "\x1b[2@",
        "\x1b[3P",
        "\x1b[4X",
        "\x1b[",
        "\x1b",
        "\x7f",
        "\x00",
    };
    std::uniform_int_distribution<int> pick(0, 99);
    std::string out;
    for (int token = 0; token < 60; ++token) {
        const int kind = pick(rng);
        if (mix == Mix::Escapes && kind % 3 != 0) {
            out += kind < 50 ? coloured_lines(rng, cols) : redraw(rng, rows, cols);
        } else if (kind < 35) {
            // A plain stretch: lines of random length, some wrapping.
            const int lines = pick(rng) % 4 == 0 ? pick(rng) * 3 : pick(rng) % 8;
            for (int l = 0; l < lines; ++l) {
                const int len =
                    pick(rng) % 3 == 0 ? cols * (1 + pick(rng) % 3) + pick(rng) % 3 - 1 : pick(rng) % (cols + 2);
                for (int c = 0; c < len; ++c)
                    out += static_cast<char>('!' + (l * 7 + c) % 90);
                const int end = pick(rng) % 10;
                out += end < 7 ? "\r\n" : end == 7 ? "\n" : end == 8 ? "\r" : "";
            }
        } else if (kind < 45) {
            out.append(static_cast<std::size_t>(cols * (1 + pick(rng) % 40)), 'a'); // one long wrapping line
        } else {
            out += kSequences[static_cast<std::size_t>(pick(rng)) % std::size(kSequences)];
        }
    }
    return out;
}

struct SizeRow {
    const char* name;
    std::uint16_t rows, cols;
};

// Skipping what scrolls off must read back exactly as parsing every byte,
// whenever it is read, however the output is cut.
TEST(SshScreen, SkippingUnseenTextMatchesParsingEveryByte) {
    const SizeRow sizes[] = {{"24x80", 24, 80}, {"5x10", 5, 10}, {"2x4", 2, 4}, {"3x7", 3, 7},
                             {"1x12", 1, 12},   {"30x4", 30, 4}, {"8x3", 8, 3}};
    const std::pair<const char*, Mix> mixes[] = {{"text", Mix::Text}, {"escape codes", Mix::Escapes}};
    std::mt19937 rng(20261216);
    for (const auto& [mix_name, mix] : mixes) {
        SCOPED_TRACE(mix_name);
        for (const auto& size : sizes) {
            SCOPED_TRACE(size.name);
            for (int round = 0; round < 60; ++round) {
                SCOPED_TRACE(round);
                ssh::Screen fast(size.rows, size.cols);
                ssh::Screen every(size.rows, size.cols, ssh::Parse::Every);
                const std::string bytes = random_output(rng, size.rows, size.cols, mix);
                std::size_t at = 0;
                while (at < bytes.size()) {
                    std::size_t len = std::uniform_int_distribution<std::size_t>(1, 40000)(rng);
                    if (rng() % 4 == 0) len = 1 + rng() % 16;
                    const auto piece = std::string_view(bytes).substr(at, len);
                    fast.feed(piece);
                    every.feed(piece);
                    at += piece.size();
                    // Reading settles what the screen holds back; not reading lets it pile up.
                    if (at < bytes.size() && rng() % 3 != 0) continue;
                    const auto a = fast.text(), b = every.text();
                    ASSERT_EQ(a.text, b.text) << "after " << at << " of " << bytes.size() << " bytes";
                    ASSERT_EQ(a.cursor_row, b.cursor_row) << at;
                    ASSERT_EQ(a.cursor_col, b.cursor_col) << at;
                    if (rng() % 50 == 0) {
                        fast.resize(size.rows, static_cast<std::uint16_t>(size.cols + 1));
                        every.resize(size.rows, static_cast<std::uint16_t>(size.cols + 1));
                        fast.resize(size.rows, size.cols);
                        every.resize(size.rows, size.cols);
                    }
                }
            }
        }
    }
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
