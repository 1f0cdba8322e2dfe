// The host monitor's sampling script against the earlier one
// (data/monitor/reference_script.sh, which ran ps, cut, readlink, od, cat,
// head, grep, sed... on every sample): the same lines under the shells a
// host may have as sh, and on a real sshd with a terminal in /usr/share;
// and how many processes a sample starts there.
#include "monitor/monitor.hpp"
#include "ssh_support.hpp"
#include "test_support.hpp"

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

std::string reference_script() { return slurp(QARN_TEST_DATA_DIR "/monitor/reference_script.sh"); }

// The script with its endless loop made `samples` rounds without the pause.
std::string bounded_script(std::string script, int samples) {
    const std::string loop = "while :; do\n", pause = "  sleep 2\n";
    auto at = script.find(loop);
    EXPECT_NE(at, std::string::npos);
    script.replace(at, loop.size(),
                   "qarn_i=0\nwhile [ $qarn_i -lt " + std::to_string(samples) + " ]; do\n  qarn_i=$((qarn_i + 1))\n");
    at = script.find(pause);
    EXPECT_NE(at, std::string::npos);
    script.replace(at, pause.size(), "  sleep 0\n");
    return script;
}

// What of a block does not move between two runs a moment apart: every
// line's kind in order, the host name, the directory line, the sessions,
// the total memory, the mount points, the number of processor counters.
struct ScriptLines {
    std::vector<std::string> kinds;
    std::map<std::string, std::string> values;
    std::vector<std::string> mounts;
    bool operator==(const ScriptLines&) const = default;
};

ScriptLines script_lines(const std::string& text, bool with_directory) {
    ScriptLines s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "C" && !with_directory) continue;
        s.kinds.push_back(kind);
        if (kind == "H" || kind == "W" || kind == "C" || kind == "MemTotal:") {
            s.values[kind] = line;
        } else if (kind == "cpu") {
            s.values[kind] = std::to_string(std::distance(std::istream_iterator<std::string>(words), {}));
        } else if (kind == "D") {
            std::string used, size;
            words >> used >> size;
            std::string mount;
            std::getline(words, mount);
            s.mounts.push_back(mount);
        }
    }
    return s;
}

std::string lines_text(const ScriptLines& s) {
    std::string out;
    for (const auto& k : s.kinds)
        out += k + " ";
    for (const auto& [k, v] : s.values)
        out += "| " + k + "=" + v + " ";
    for (const auto& m : s.mounts)
        out += "| mount" + m + " ";
    return out;
}

// A folder the test account can read, holding the script files.
struct ScriptFiles {
    TempDir dir;
    ScriptFiles() { ::chmod(dir.path.c_str(), 0755); }
    std::string put(const std::string& name, const std::string& text) {
        auto path = dir.path / name;
        spit(path, text);
        ::chmod(path.c_str(), 0644);
        return path.string();
    }
};

// Both scripts, one round each, under the shells that serve as sh here and
// elsewhere (busybox with its own df and who, as on small hosts): the same
// lines. The directory step finds nothing outside a session; it is
// compared on sshd below.
TEST(MonitorScriptTest, SameLinesAsTheReferenceUnderEachShell) {
    ScriptFiles files;
    const std::string fresh = files.put("new.sh", bounded_script(std::string(monitor::sampling_script()), 1));
    const std::string old = files.put("old.sh", bounded_script(reference_script(), 1));
    TempDir applets;
    for (const char* name :
         {"df", "who", "wc", "sleep", "cat", "cut", "ps", "readlink", "od", "tr", "head", "grep", "sed"})
        std::filesystem::create_symlink("/usr/bin/busybox", applets.path / name);
    struct Row {
        const char* name;
        std::string run; // the command line before the script's path
    } rows[] = {
        {"dash", "/usr/bin/dash"},
        {"bash as sh", "/bin/bash --posix"},
        {"mksh", "/usr/bin/mksh"},
        {"busybox ash and applets", "PATH=" + applets.path.string() + " /usr/bin/busybox sh"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string a = command_output(row.run + " " + old + " 2>/dev/null");
        const std::string b = command_output(row.run + " " + fresh + " 2>/dev/null");
        ASSERT_NE(a.find("\n--\n"), std::string::npos) << a;
        EXPECT_EQ(script_lines(a, false), script_lines(b, false)) << lines_text(script_lines(a, false)) << "\n"
                                                                  << lines_text(script_lines(b, false));
        monitor::MonitorReader reader;
        auto samples = reader.feed(b, monitor::Clock::now());
        ASSERT_EQ(samples.size(), 1u) << b;
        ASSERT_TRUE(samples[0].stats) << b;
        EXPECT_GT(samples[0].stats->mem_total_kb, 0u);
    }
}

class MonitorScriptSshdTest : public SuiteSshd<MonitorScriptSshdTest> {
  protected:
    void SetUp() override {
        auto s = ssh::connect_wait(params(), known.store, events.sender);
        ASSERT_TRUE(s.ok()) << s.error().debug();
        s->start();
        session.emplace(std::move(*s));
        session->write("cd /usr/share\n");
        ASSERT_TRUE(events.wait([&] { return session->cwd() == std::optional<std::string>("/usr/share"); }, 20s));
    }
    void TearDown() override {
        if (!session) return;
        session->close();
        EXPECT_TRUE(events.wait_closed());
    }
    ssh::SshParams params() {
        ssh::SshParams p;
        p.target = password_hop(*s_server);
        return p;
    }
    std::string run(const std::string& line) {
        auto out = session->exec_wait(line, 30s);
        EXPECT_TRUE(out.ok()) << out.error().debug();
        return out.ok() ? out->output : std::string();
    }

    TestKnownHosts known;
    Events events;
    std::optional<ssh::SshSession> session;
};

// Started the way the monitor starts it (sh reading the script), beside a
// terminal in /usr/share: the same lines as the reference, the directory
// line included.
TEST_F(MonitorScriptSshdTest, SameLinesAsTheReferenceOnSshd) {
    ScriptFiles files;
    const std::string fresh = files.put("new.sh", bounded_script(std::string(monitor::sampling_script()), 1));
    const std::string old = files.put("old.sh", bounded_script(reference_script(), 1));
    const ScriptLines a = script_lines(run("sh <" + old), true);
    const ScriptLines b = script_lines(run("sh <" + fresh), true);
    EXPECT_EQ(a, b) << lines_text(a) << "\n" << lines_text(b);
    ASSERT_TRUE(b.values.count("C"));
    monitor::Sampler sampler;
    auto stats = sampler.push(run("sh <" + fresh), monitor::Clock::now());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->cwd, "/usr/share");
}

// The processes one sample starts on the server, counted by strace across
// three samples: who, df and sleep each (and df once before the first),
// where the reference started about twenty.
TEST_F(MonitorScriptSshdTest, ASampleStartsAFewProcesses) {
    ScriptFiles files;
    auto count = [&](const std::string& script) {
        const std::string path = files.put("s.sh", bounded_script(script, 3));
        const std::string log = (files.dir.path / "trace").string();
        spit(log, "");
        ::chmod(log.c_str(), 0666); // strace runs as the test account
        run("strace -f -qq -e trace=process -o " + log + " sh " + path + " >/dev/null");
        std::set<std::string> pids;
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);)
            pids.insert(line.substr(0, line.find(' ')));
        std::filesystem::remove(log);
        return static_cast<int>(pids.size()) - 1; // the traced sh itself
    };
    const int fresh = count(std::string(monitor::sampling_script()));
    const int old = count(reference_script());
    std::printf("processes started by three samples: %d (reference %d)\n", fresh, old);
    EXPECT_LE(fresh, 3 * 3 + 1);
    EXPECT_GE(old, 3 * 15); // the count sees the reference's processes
}

} // namespace
} // namespace qarn::test
