// Shell detection from given inputs, and real bash and sh on a real
// pseudo-terminal.
#include "local/session.hpp"
#include "local/shells.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qarn::local {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> names(const std::vector<ShellInfo>& shells) {
    std::vector<std::string> out;
    for (const auto& s : shells) out.push_back(s.id + " " + s.name);
    return out;
}

struct DetectRow {
    const char* name;
    std::optional<std::string> shell_env;
    std::optional<std::string> shells_file;
    std::vector<std::string> expected; // "id name"
};

TEST(ShellDetection, CandidatesInOrderWithoutDuplicatesOrPseudoShells) {
    test::TempDir tmp;
    const auto p = [&](const char* rel) { return (tmp.path / rel).string(); };
    for (const char* rel : {"bin/bash", "usr/bin/bash", "bin/zsh", "usr/bin/zsh", "bin/sh", "usr/sbin/nologin",
                            "bin/false", "usr/bin/git-shell", "bin/False"}) {
        std::filesystem::create_directories((tmp.path / rel).parent_path());
        test::spit(tmp.path / rel, "#!/bin/sh\n");
    }
    std::filesystem::create_directories(tmp.path / "dir");
    std::filesystem::create_symlink(tmp.path / "bin/sh", tmp.path / "bin/link");
    const std::string missing = p("bin/zsh-missing");
    const DetectRow rows[] = {
        {"SHELL first, same name in the file skipped", p("usr/bin/zsh"), p("bin/zsh") + "\n" + p("usr/bin/zsh") + "\n",
         {"unix:" + p("usr/bin/zsh") + " zsh"}},
        {"nothing at all", std::nullopt, std::nullopt, {}},
        {"missing SHELL does not block the same name", p("bin/nosuch/zsh"), p("bin/zsh") + "\n",
         {"unix:" + p("bin/zsh") + " zsh"}},
        {"comments, empty, spaces, relative", std::nullopt,
         "# " + p("bin/sh") + "\n\n   " + p("bin/bash") + "  \r\nbin/sh\n", {"unix:" + p("bin/bash") + " bash"}},
        {"pseudo-shells are never listed, case counts", std::nullopt,
         p("usr/sbin/nologin") + "\n" + p("bin/false") + "\n" + p("usr/bin/git-shell") + "\n" + p("bin/False") + "\n",
         {"unix:" + p("bin/False") + " False"}},
        {"first name wins across folders", std::nullopt, p("bin/bash") + "\n" + p("usr/bin/bash") + "\n",
         {"unix:" + p("bin/bash") + " bash"}},
        {"a directory, a root and a dot-dot are no shells", std::nullopt,
         p("dir") + "\n/\n" + p("bin/..") + "\n" + missing + "\n", {}},
        {"symbolic link followed", std::nullopt, p("bin/link") + "\n", {"unix:" + p("bin/link") + " link"}},
        {"SHELL that is not UTF-8 contributes nothing", std::string("/bin/\xff"), p("bin/sh"),
         {"unix:" + p("bin/sh") + " sh"}},
        {"a file that is not UTF-8 contributes nothing", std::nullopt, p("bin/sh") + "\n\xff\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names(shells_from(row.shell_env, row.shells_file)), row.expected);
    }
}

TEST(ShellDetection, JsonHasIdNameKindOnly) {
    ShellInfo s{"unix:/bin/bash", "bash", "/bin/bash", {}, ShellKind::Unix};
    EXPECT_EQ(shells_json({s}), R"([{"id":"unix:/bin/bash","name":"bash","kind":"unix"}])");
    EXPECT_EQ(shells_json({}), "[]");
}

// A live shell with what it sent so far.
struct Live {
    std::unique_ptr<LocalSession> session;
    runtime::Receiver<events::SessionEvent> rx;
    std::string output;
    int closed = 0;
    std::vector<Part> closed_parts;

    // Takes what is queued; true once `needle` was seen in the output.
    bool pump_until(const std::string& needle, std::chrono::milliseconds limit = 10s) {
        return wait_for([&] { return drain(), output.find(needle) != std::string::npos; }, limit);
    }
    void drain() {
        for (;;) {
            auto p = rx.try_pop();
            if (p.status != runtime::Wait::Item) return;
            if (auto* o = std::get_if<events::Output>(&*p.item)) output += o->bytes;
            if (auto* c = std::get_if<events::Closed>(&*p.item)) {
                ++closed;
                closed_parts = c->parts;
            }
        }
    }
    bool ended() {
        return wait_for([&] {
            drain();
            return rx.try_pop().status == runtime::Wait::Closed;
        });
    }
};

ShellInfo shell_at(const char* path) {
    return ShellInfo{std::string("unix:") + path, std::filesystem::path(path).filename().string(), path, {}, ShellKind::Unix};
}

Live start(const char* path, std::uint32_t cols, std::uint32_t rows, std::shared_ptr<runtime::OutputGate> gate = nullptr) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto s = LocalSession::spawn(shell_at(path), std::nullopt, cols, rows, std::move(tx), std::move(gate));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
    return Live{s.ok() ? std::move(s).take() : nullptr, std::move(rx), {}, 0, {}};
}

// Descriptors of this process that are pseudo-terminal ends.
int pty_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target == "/dev/ptmx" || target.rfind("/dev/pts/", 0) == 0) ++n;
    }
    return n;
}

bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(LocalSession, BashSizeEchoResizeAndEnvironment) {
    const int before = pty_descriptors();
    Live live = start("/bin/bash", 0, 5000);
    ASSERT_TRUE(live.session);
    live.session->write("stty size; echo \"env=$TERM/$COLORTERM\"; echo round-$((20+22))\n");
    ASSERT_TRUE(live.pump_until("round-42")) << live.output;
    EXPECT_NE(live.output.find("1000 1"), std::string::npos) << live.output;
    EXPECT_NE(live.output.find("env=xterm-256color/truecolor"), std::string::npos);
    const auto threads = test::thread_names();
    for (const char* name : {"local-pty-read", "local-pty-write", "local-pty-wait"})
        EXPECT_NE(std::count(threads.begin(), threads.end(), name), 0) << name;

    live.session->resize(132, 43);
    live.session->write("stty size\n");
    ASSERT_TRUE(live.pump_until("43 132")) << live.output;
    live.session->resize(5000, 0);
    live.session->write("stty size\n");
    ASSERT_TRUE(live.pump_until("1 1000")) << live.output;

    live.session.reset();
    ASSERT_TRUE(live.ended());
    EXPECT_EQ(live.closed, 1);
    EXPECT_TRUE(live.closed_parts.empty());
    EXPECT_TRUE(wait_for([&] { return pty_descriptors() == before; })) << pty_descriptors() << " vs " << before;
}

TEST(LocalSession, ShellExitEndsWithItsOutputAndOneCleanClosed) {
    const int before = pty_descriptors();
    Live live = start("/bin/sh", 80, 24);
    ASSERT_TRUE(live.session);
    live.session->write("echo last-$((6*7)); exit 3\n");
    ASSERT_TRUE(live.ended()) << live.output;
    EXPECT_NE(live.output.find("last-42"), std::string::npos) << live.output;
    EXPECT_EQ(live.closed, 1);
    EXPECT_TRUE(live.closed_parts.empty());
    live.session->resize(90, 30); // after the end: nothing happens
    live.session->write("ignored\n");
    live.session.reset();
    EXPECT_TRUE(wait_for([&] { return pty_descriptors() == before; }));
}

TEST(LocalSession, CloseHangsUpTheShellAndItsJobs) {
    Live live = start("/bin/bash", 80, 24);
    ASSERT_TRUE(live.session);
    // The quotes keep the echoed command line from matching.
    live.session->write("sleep 1000 & echo b''g=$!; sh -c 'echo f\"\"g=$$.; exec sleep 1001'\n");
    std::smatch m;
    const std::regex ids("bg=([0-9]+)[^0-9]+fg=([0-9]+)\\.");
    std::string out;
    ASSERT_TRUE(wait_for([&] {
        live.drain();
        out = live.output;
        return std::regex_search(out, m, ids);
    })) << live.output;
    const int bg = std::stoi(m[1]), fg = std::stoi(m[2]);
    ASSERT_TRUE(wait_for([&] { return test::slurp("/proc/" + std::to_string(fg) + "/comm") == "sleep\n"; }));
    live.session->close();
    ASSERT_TRUE(live.ended());
    EXPECT_TRUE(wait_for([&] { return process_gone(bg) && process_gone(fg); }));
}

// What a shell prints when it is hung up still reaches the page, then
// Closed: for a shell that exits on the signal after its trap, and for one
// whose trap leaves it running until the terminal itself hangs up. (The
// shells run a script: an interactive bash waiting at its prompt runs a HUP
// trap only once its read ends, when the terminal is already gone.)
TEST(LocalSession, TheShellsLastWordsAfterACloseStillArrive) {
    struct Row {
        const char* name;
        const char* script;
    };
    const Row rows[] = {
        {"trap then exit", "trap 'echo BYE-42; exit 0' HUP; echo pid=$$.; cat; echo unreached"},
        {"trap and stay", "trap 'echo BYE-42' HUP; echo pid=$$.; cat; cat"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
        ShellInfo sh = shell_at("/bin/sh");
        sh.args = {"-c", row.script};
        auto s = LocalSession::spawn(sh, std::nullopt, 80, 24, std::move(tx));
        ASSERT_TRUE(s.ok()) << s.error().debug();
        Live live{std::move(s).take(), std::move(rx), {}, 0, {}};
        std::smatch m;
        const std::regex id("pid=([0-9]+)\\.");
        std::string out;
        ASSERT_TRUE(wait_for([&] { return live.drain(), out = live.output, std::regex_search(out, m, id); }));
        // The hang-up comes once `cat` runs: a child between fork and exec
        // would take the signal with the shell's handler and then not end.
        const std::string pid = m[1].str();
        ASSERT_TRUE(wait_for([&] {
            std::istringstream children(test::slurp("/proc/" + pid + "/task/" + pid + "/children"));
            std::string child;
            return children >> child && test::slurp("/proc/" + child + "/comm") == "cat\n";
        }));
        live.session->close();
        ASSERT_TRUE(live.ended());
        EXPECT_NE(live.output.find("BYE-42"), std::string::npos) << live.output;
        EXPECT_EQ(live.closed, 1);
        EXPECT_TRUE(live.closed_parts.empty());
    }
}

// A shell that ignores SIGHUP (as bash does in effect when the signal comes
// just before it waits for input) still ends: closing hangs the terminal
// up, and the shell reads the end of its input.
TEST(LocalSession, CloseEndsAShellThatIgnoresTheHangUpSignal) {
    Live live = start("/bin/sh", 80, 24);
    ASSERT_TRUE(live.session);
    live.session->write("trap '' HUP; echo p''id=$$.\n");
    std::smatch m;
    const std::regex id("pid=([0-9]+)\\.");
    std::string out;
    ASSERT_TRUE(wait_for([&] {
        live.drain();
        out = live.output;
        return std::regex_search(out, m, id);
    })) << live.output;
    const int pid = std::stoi(m[1]);
    live.session->close();
    ASSERT_TRUE(live.ended());
    EXPECT_EQ(live.closed, 1);
    EXPECT_TRUE(wait_for([&] { return process_gone(pid); }));
}

TEST(LocalSession, TheShellInheritsOnlyItsTerminal) {
    // A descriptor opened without O_CLOEXEC, as a library might.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    Live live = start("/bin/sh", 80, 24);
    ASSERT_TRUE(live.session);
    test::TempDir tmp;
    const auto list = tmp.path / "fds";
    // The redirection applies to ls alone, so the shell's table stays as inherited.
    live.session->write("ls /proc/$$/fd > " + list.string() + "; echo listed-$((1+1))\n");
    ASSERT_TRUE(live.pump_until("listed-2")) << live.output;
    const std::string listed = test::slurp(list);
    // The shell's own 0, 1, 2; sh may hold one more of its own (10 for dash's
    // saved terminal); none of ours, which would be low numbers next to 3.
    std::istringstream in(listed);
    std::vector<int> open_fds;
    for (int fd; in >> fd;) open_fds.push_back(fd);
    ASSERT_GE(open_fds.size(), 3u);
    for (int fd : open_fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << listed;
    live.session.reset();
    EXPECT_TRUE(live.ended());
}

TEST(LocalSession, ProgramThatCannotStartFailsWithoutEvents) {
    test::TempDir tmp;
    test::spit(tmp.path / "notexec", "data");
    ::chmod((tmp.path / "notexec").c_str(), 0644);
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    ShellInfo shell{"unix:x", "notexec", tmp.path / "notexec", {}, ShellKind::Unix};
    const int before = pty_descriptors();
    auto s = LocalSession::spawn(shell, std::nullopt, 80, 24, std::move(tx));
    ASSERT_FALSE(s.ok());
    const UserError* e = s.error().user();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->code(), "shell.spawn");
    EXPECT_EQ(e->params().at("shell"), "notexec");
    EXPECT_EQ(rx.try_pop().status, runtime::Wait::Closed); // no event, queue closed
    EXPECT_EQ(pty_descriptors(), before);
}

TEST(LocalSession, OutputWaitsForThePageOnceTheGateCloses) {
    // A high-water mark of one byte: the first chunk closes the gate.
    auto gate = std::make_shared<runtime::OutputGate>(runtime::GateMarks{1, 0});
    Live live = start("/bin/sh", 80, 24, gate);
    ASSERT_TRUE(live.session);
    ASSERT_TRUE(wait_for([&] { return live.drain(), !live.output.empty(); })); // the prompt
    ASSERT_FALSE(gate->open());
    live.session->write("echo held-$((1+1))\n");
    EXPECT_FALSE(live.pump_until("held-2", 300ms)); // nothing is read while the page is behind
    gate->acknowledged(gate->outstanding());
    ASSERT_TRUE(wait_for([&] {
        live.drain();
        if (live.output.find("held-2") != std::string::npos) return true;
        gate->acknowledged(gate->outstanding()); // the page keeps up from now on
        return false;
    })) << live.output;
    live.session.reset(); // the end releases the gate, so the reader sees it
    EXPECT_TRUE(live.ended());
}

} // namespace
} // namespace qarn::local
