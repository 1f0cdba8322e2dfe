/*
 * Checks how the monitor turns sampling text into statistics, from hand-written blocks up to real
 * script output. A Sampler takes one whole block per push and measures rates against the block
 * before, so a rate needs two pushes on the same object with a later time. A MonitorReader takes
 * raw chunks instead, joins them into lines and gives a sample at a block's end. In both, a result
 * without stats means the monitor ends, while a merely odd value is left out, null or zero.
 */
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace qarn::monitor;
using namespace std::chrono_literals;

namespace {

// The baseline for the rate tests: 1000 jiffies in total, 850 of them idle (800 + 50, the fourth
// and fifth numbers). The last two D lines must be dropped, one for a used size that is no number,
// the other for its empty mount point.
const std::string kBase = "H web01 extra\n"
                          "cpu  100 0 50 800 50 0 0 0 0 0\n"
                          "MemTotal:       8000 kB\n"
                          "MemAvailable:   3000 kB\n"
                          "N 1000 2000\n"
                          "U 12345.99\n"
                          "W 3\n"
                          "D 100 200 /mnt/my disk\n"
                          "D x 200 /bad\n"
                          "D 1 2 \n";

// The "C" line the script prints for a directory: readlink's output in hex.
std::string c_line(const std::string& dir) {
    // "/x" becomes "C 2f780a". The loop variable is unsigned because a byte such as 0xff, taken as
    // a negative char, would index before the digits.
    static const char* digits = "0123456789abcdef";
    std::string out = "C ";
    for (unsigned char c : dir + "\n") {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "\n";
}

} // namespace

TEST(MonitorTest, FirstBlockHasNoRatesAndParsesEveryLineKind) {
    Sampler s;
    auto t0 = Clock::now();
    auto st = s.push(kBase, t0);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->hostname, "web01");
    EXPECT_FALSE(st->cpu_percent);
    EXPECT_FALSE(st->rx_bytes_per_sec);
    EXPECT_EQ(st->mem_used_kb, 5000u);
    EXPECT_EQ(st->mem_total_kb, 8000u);
    EXPECT_EQ(st->uptime_secs, 12345u);
    EXPECT_EQ(st->sessions, 3u);
    EXPECT_FALSE(st->cwd);
    ASSERT_EQ(st->disks.size(), 1u);
    EXPECT_EQ(st->disks[0], (DiskUsage{"/mnt/my disk", 100, 200}));
    EXPECT_EQ(st->to_json(), R"({"hostname":"web01","cpuPercent":null,"memUsedKb":5000,"memTotalKb":8000,)"
                             R"("rxBytesPerSec":null,"txBytesPerSec":null,"uptimeSecs":12345,"sessions":3,)"
                             R"("cwd":null,"disks":[{"mount":"/mnt/my disk","usedKb":100,"totalKb":200}]})");

    // Two seconds later: 100 more jiffies of which 25 idle, 4000 bytes in, 1000 out.
    auto next = s.push(c_line("/home/u/my dir") + "cpu 150 0 75 820 55 0 0 0\nMemTotal: 8000 kB\nN 5000 3000\n", t0 + 2s);
    // The total goes from 1000 to 1100 and idle from 850 to 875, so 75 of 100 jiffies were busy.
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->cpu_percent, 75.0f);
    EXPECT_EQ(*next->rx_bytes_per_sec, 2000.0);
    EXPECT_EQ(*next->tx_bytes_per_sec, 500.0);
    EXPECT_EQ(next->mem_used_kb, 0u); // no MemAvailable line
    EXPECT_EQ(next->cwd, "/home/u/my dir");
}

// Any byte of a directory's name comes through the hex form whole; a line
// that is not that form gives no directory.
TEST(MonitorTest, TheDirectoryLineCarriesAnyName) {
    // The name with a line feed inside shows that only the final 0a is taken off, not the first
    // one found.
    const std::string names[] = {"/tmp/dir\\tx", "/tmp/it's", "/tmp/with space", "/tmp/new\nline", "/tmp/\xff\x01"};
    for (const auto& name : names) {
        Sampler s;
        auto st = s.push(c_line(name) + kBase, Clock::now());
        ASSERT_TRUE(st);
        EXPECT_EQ(st->cwd, name);
    }
    // In order: not hex, no closing 0a, an odd number of digits, a digit outside hex, a path
    // without a leading slash, and an empty name. Each still leaves a usable block, as only the
    // directory is lost.
    const std::string bad[] = {"C /tmp/plain\n", "C 2f746d70\n", "C 2f746d700\n", "C 2f746d7g0a\n", "C 746d700a\n",
                               "C 0a\n"};
    for (const auto& line : bad) {
        Sampler s;
        auto st = s.push(line + kBase, Clock::now());
        ASSERT_TRUE(st);
        EXPECT_FALSE(st->cwd) << line;
    }
}

TEST(MonitorTest, BlocksThatEndTheMonitorOrGiveNullRates) {
    // Each second block is pushed two seconds after kBase. With ends set, push must return nothing
    // and the last two fields are not looked at.
    struct Row {
        const char* name;
        std::string second;
        bool ends;
        bool cpu_null;
        double rx;
    } rows[] = {
        {"cpu line with 4 numbers", "cpu 1 2 3 4\nMemTotal: 1 kB\n", true, true, 0},
        {"no MemTotal", "cpu 200 0 60 900 60\n", true, true, 0},
        {"MemTotal not a number", "cpu 200 0 60 900 60\nMemTotal: x kB\n", true, true, 0},
        {"total not greater", "cpu 100 0 50 800 50\nMemTotal: 1 kB\nN 1000 2000\n", false, true, 0},
        {"idle went down", "cpu 300 0 50 700 50\nMemTotal: 1 kB\nN 1000 2000\n", false, true, 0},
        {"counters went down", "cpu 300 0 50 900 50\nMemTotal: 1 kB\nN 10 20\n", false, false, 0},
    };
    for (const auto& r : rows) {
        Sampler s;
        auto t0 = Clock::now();
        ASSERT_TRUE(s.push(kBase, t0)) << r.name;
        auto st = s.push(r.second, t0 + 2s);
        EXPECT_EQ(!st, r.ends) << r.name;
        if (!st) continue;
        EXPECT_EQ(!st->cpu_percent, r.cpu_null) << r.name;
        // Counters that fall from 1000 to 10 must give a rate of 0, neither null nor a huge
        // wrapped difference.
        EXPECT_EQ(*st->rx_bytes_per_sec, r.rx) << r.name;
    }
}

// 12.34f widened to double would print as 12.34000015..., so the text must be the shortest that
// names the float.
TEST(MonitorTest, ShortestFloatAndOddValues) {
    ServerStats st;
    st.cpu_percent = 12.34f;
    st.uptime_secs = 1;
    EXPECT_NE(st.to_json().find("\"cpuPercent\":12.34,"), std::string::npos) << st.to_json();
    Sampler s;
    // Five cpu numbers are enough, where four end the monitor. Available memory above the total (9
    // of 5) must give 0 used, not an unsigned wrap.
    auto odd = s.push("cpu 1 1 1 1 1\nMemTotal: 5\nMemAvailable: 9\nU -3\nW many\nH\n", Clock::now());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->mem_used_kb, 0u);
    EXPECT_EQ(odd->uptime_secs, 0u);
    EXPECT_EQ(odd->sessions, 0u);
    EXPECT_EQ(odd->hostname, "");
}

TEST(MonitorTest, ReaderJoinsSplitLinesAndEndsBlocksOnlyOnDashLines) {
    MonitorReader r;
    auto now = Clock::now();
    // Had the indented dashes ended the block, there would be two samples and the first would lack
    // the directory.
    std::string all = kBase + "  --\n" + c_line("/x") + "--   \n";
    // "  --" is an ordinary line; "--   " ends the block. Feed it in 7-byte pieces.
    std::vector<MonitorReader::Sample> got;
    for (std::size_t i = 0; i < all.size(); i += 7)
        for (auto& s : r.feed(all.substr(i, 7), now)) got.push_back(std::move(s));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].stats);
    EXPECT_EQ(got[0].stats->cwd, "/x");
    // A finished block that cannot be parsed still yields a sample, but one with empty stats.
    auto end = r.feed("cpu 1\n--\n", now);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_FALSE(end[0].stats);
}

TEST(MonitorTest, ReaderEndsPastItsLineAndBlockCaps) {
    struct Row {
        const char* name;
        std::string chunk; // fed again and again, up to 16 MiB
        bool ends;         // false: a block of it still gives stats
    };
    // Hex doubles every byte, so the finished line stays about 2000 characters under the line cap.
    const std::string long_cwd(kMonitorLineCap / 2 - 1000, 'c');
    const Row rows[] = {
        {"16 MiB without a line feed", std::string(32 * 1024, 'a'), true},
        {"16 MiB of lines without a block end", std::string(999, 'b') + "\n", true},
        {"a long line under the cap", c_line("/" + long_cwd) + kBase + "--\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MonitorReader r;
        std::size_t fed = 0;
        std::vector<MonitorReader::Sample> got;
        // The 16 MiB bound stops the loop should a cap never take effect.
        while (got.empty() && fed < 16 * 1024 * 1024) {
            got = r.feed(row.chunk, Clock::now());
            fed += row.chunk.size();
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(!got.back().stats, row.ends);
        if (row.ends) {
            // The chunk that crosses a cap is already counted in fed, hence the one extra chunk
            // allowed.
            EXPECT_LE(fed, kMonitorLineCap + kMonitorBlockCap + row.chunk.size());
            EXPECT_TRUE(r.feed(kBase + "--\n", Clock::now()).empty()); // ended for good
        } else {
            EXPECT_EQ(got.back().stats->cwd, "/" + long_cwd);
        }
    }
}

TEST(MonitorTest, ScriptOnThisMachineYieldsAUsableBlock) {
    // The real script under the real sh; the first block is enough.
    std::string script(sampling_script());
    std::string path = testing::TempDir() + "/qarn-monitor.sh";
    {
        // The inner scope closes the file, which flushes it, before sh reads it.
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
        std::fputs(script.c_str(), f.get());
    }
    // The script loops without end and pclose waits for the command, so timeout bounds the run.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("timeout 20 sh " + path + " 2>/dev/null").c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    MonitorReader reader;
    std::optional<ServerStats> stats;
    char buf[4096];
    // fgets may cut a long line at 4095 bytes; the reader joins the pieces.
    while (!stats && std::fgets(buf, sizeof buf, p.get())) {
        for (auto& s : reader.feed(buf, Clock::now()))
            if (s.stats) stats = s.stats;
    }
    ASSERT_TRUE(stats) << "no block from the sampling script";
    EXPECT_FALSE(stats->hostname.empty());
    EXPECT_GT(stats->mem_total_kb, 0u);
    EXPECT_GT(stats->uptime_secs, 0u);
    ASSERT_FALSE(stats->disks.empty());
    for (const auto& d : stats->disks) {
        EXPECT_FALSE(d.mount.starts_with("/proc") || d.mount.starts_with("/sys") || d.mount.starts_with("/run"))
            << d.mount;
    }
    // sh would take a carriage return as part of a word.
    EXPECT_EQ(script.find('\r'), std::string::npos);
    std::remove(path.c_str());
}
