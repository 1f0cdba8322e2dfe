// Output flow control of an SSH shell against the real sshd fixture: with
// nothing acknowledged the output stops at the gate's high-water mark while
// the remote program waits to write more; the connection's other channels
// and typed input go on meanwhile; acknowledgements bring the rest, whole
// and in order, up to the shell's end.
#include "ssh_support.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unistd.h>

using namespace std::chrono_literals;

namespace qarn::test {
namespace {

constexpr runtime::GateMarks kMarks{256 * 1024, 128 * 1024};

class SshFlowTest : public SuiteSshd<SshFlowTest> {
  protected:
    void SetUp() override {
        ssh::SshParams p;
        p.target = password_hop(*s_server);
        p.output_gate = gate;
        auto r = ssh::connect_wait(std::move(p), known.store, events.sender);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        session.emplace(std::move(r).take());
        session->start();
        // The prompt, acknowledged as the page would, so that the flood starts from nothing outstanding.
        ASSERT_TRUE(events.wait_output("$ ")) << events.output;
        ack_all();
    }

    // What the page would acknowledge after writing everything delivered so far.
    void ack_all() {
        gate->acknowledged(events.output.size() - acked);
        acked = events.output.size();
    }
    // Acknowledges as output arrives until `text` shows.
    bool ack_until(const std::string& text) {
        return events.wait([&] {
            ack_all();
            return events.output.find(text) != std::string::npos;
        }, 60s);
    }
    // The gate has closed, what it counted has all been taken from the
    // queue, and nothing more arrives for a while.
    bool stalled() {
        if (!events.wait([&] { return !gate->open() && events.output.size() - acked == gate->outstanding(); }, 30s))
            return false;
        std::size_t at = events.output.size();
        events.wait([] { return false; }, 1500ms);
        return events.output.size() == at;
    }
    bool remote_runs(const std::string& program) {
        auto r = session->exec_wait("pgrep -x " + program, 10s);
        return r.ok() && r->exit_status == 0u;
    }
    // Waits on the server (at most 10 s) for the program to be gone.
    bool remote_ends(const std::string& program) {
        auto r = session->exec_wait("for i in $(seq 200); do pgrep -x " + program +
                                        " >/dev/null || exit 0; sleep 0.05; done; exit 1",
                                    20s);
        return r.ok() && r->exit_status == 0u;
    }

    TestKnownHosts known;
    Events events;
    std::shared_ptr<runtime::OutputGate> gate = std::make_shared<runtime::OutputGate>(kMarks);
    std::optional<ssh::SshSession> session;
    std::size_t acked = 0;
};

// The lines of `text` that are decimal numbers, as numbers.
std::vector<std::uint64_t> numbers(std::string_view text) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos) break;
        std::string_view line = text.substr(at, end - at);
        // What bash writes after the command line ("\x1b[?2004l\r") ends with a carriage return.
        if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
        if (!line.empty() && ec == std::errc() && p == line.data() + line.size()) out.push_back(n);
        at = end + 2;
    }
    return out;
}

// 1, 2, 3 ... without a gap: nothing lost, nothing out of order.
void expect_counting(const std::vector<std::uint64_t>& seen, std::uint64_t at_least) {
    ASSERT_GE(seen.size(), at_least);
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i + 1) << "line " << i;
}

TEST_F(SshFlowTest, UnacknowledgedOutputStopsAtTheHighMarkWhileInputAndOtherChannelsGoOn) {
    const std::size_t start = events.output.size();
    session->write("seq 1 100000000\n");
    ASSERT_TRUE(stalled()) << events.output.size() - start;
    // Never past the high mark, and filled up to it.
    EXPECT_LE(gate->outstanding(), kMarks.high);
    EXPECT_GE(gate->outstanding(), kMarks.high - 4096);

    // The remote program is alive, waiting to write; an exec channel on the
    // same connection answers, and the host monitor still samples.
    EXPECT_TRUE(remote_runs("seq"));
    const std::size_t stats_before = std::count_if(events.all.begin(), events.all.end(), [](const auto& e) {
        return std::holds_alternative<events::Stats>(e);
    });
    ASSERT_TRUE(events.wait([&] {
        return std::count_if(events.all.begin(), events.all.end(),
                             [](const auto& e) { return std::holds_alternative<events::Stats>(e); }) >
               static_cast<long>(stats_before);
    }, 15s));
    EXPECT_LE(gate->outstanding(), kMarks.high);

    // Ctrl+C goes through while the output is held.
    session->write("\x03");
    ASSERT_TRUE(remote_ends("seq"));
    session->write("echo after-$((6*7))\n");

    // Acknowledgements bring the rest: every number up to the interrupt, in order, then the command's output.
    ASSERT_TRUE(ack_until("after-42")) << events.output.size();
    auto seen = numbers(std::string_view(events.output).substr(start));
    // The interrupt flushes what the terminal still held; the last line may be cut.
    if (!seen.empty()) seen.pop_back();
    expect_counting(seen, kMarks.high / 8);
    session->close();
    ASSERT_TRUE(events.wait_closed());
}

// Bytes of the lines "1\n" up to "n\n", as seq writes them.
std::uint64_t seq_bytes(std::uint64_t n) {
    std::uint64_t total = 0;
    for (std::uint64_t digits = 1, from = 1; from <= n; ++digits, from *= 10)
        total += (std::min(n, from * 10 - 1) - from + 1) * (digits + 1);
    return total;
}

// Many pauses and resumes, each acknowledging only down to the low mark:
// what the remote program got rid of and the page has not seen (libssh's
// buffer and window, sshd, the sockets, the terminal) stays bounded instead
// of growing with every resume.
TEST_F(SshFlowTest, WhatIsInFlightStaysBoundedOverManyPauses) {
    const std::size_t start = events.output.size();
    const std::string file = "/tmp/qarn-flow-" + std::to_string(::getpid());
    session->write("seq 1 100000000 | tee " + file + "\n");
    for (int cycle = 0; cycle < 60; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(events.wait([&] { return !gate->open() && events.output.size() - acked == gate->outstanding(); },
                                30s));
        const std::uint64_t down_to_low = gate->outstanding() - kMarks.low;
        gate->acknowledged(down_to_low);
        acked += down_to_low;
    }
    ASSERT_TRUE(stalled());
    auto seen = numbers(std::string_view(events.output).substr(start));
    ASSERT_FALSE(seen.empty());
    expect_counting(seen, 60 * kMarks.low / 8);
    auto size = session->exec_wait("stat -c %s " + file + "; rm -f " + file, 10s);
    ASSERT_TRUE(size.ok());
    const std::uint64_t written = std::stoull(size->output);
    const std::uint64_t in_flight = written - seq_bytes(seen.back());
    EXPECT_LT(in_flight, 16u << 20) << "written " << written << ", seen up to " << seen.back();
    session->write("\x03");
}

// The shell ends (end of file and close from sshd) while most of its output
// is still held back: the session ends only after all of it went out.
TEST_F(SshFlowTest, HeldOutputGoesOutBeforeTheEnd) {
    const std::size_t start = events.output.size();
    session->write("seq 1 300000; exit\n");
    ASSERT_TRUE(stalled());
    EXPECT_EQ(events.closed(), nullptr);
    ASSERT_TRUE(events.wait([&] {
        ack_all();
        return events.closed() != nullptr;
    }, 60s));
    EXPECT_TRUE(events.closed()->parts.empty());
    auto seen = numbers(std::string_view(events.output).substr(start));
    expect_counting(seen, 300000);
    EXPECT_EQ(seen.size(), 300000u);
}

} // namespace
} // namespace qarn::test
