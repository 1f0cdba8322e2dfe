// The page-acknowledged output gate: its watermarks, its wake-up on resume,
// blocking readers and its release at the end of a session.
#include "runtime/output_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qarn::runtime;
using namespace std::chrono_literals;

namespace {

// One step of a gate's life: sent (+) or acknowledged (-) units, or with
// `window` set the page's window instead, then what open() and
// outstanding() must say.
struct Step {
    long long delta;
    bool open;
    std::uint64_t outstanding;
    std::uint64_t window = 0;
};

struct GateCase {
    const char* name;
    GateMarks marks;
    std::vector<Step> steps;
};

class GateSteps : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateSteps, OpensAndClosesAtTheMarks) {
    OutputGate gate(GetParam().marks);
    int wakes = 0;
    gate.set_wake([&] { ++wakes; });
    int expected_wakes = 0;
    bool was_open = true;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        SCOPED_TRACE(i);
        if (s.window > 0)
            gate.set_window(s.window);
        else if (s.delta >= 0)
            gate.sent(static_cast<std::uint64_t>(s.delta));
        else
            gate.acknowledged(static_cast<std::uint64_t>(-s.delta));
        EXPECT_EQ(gate.open(), s.open);
        EXPECT_EQ(gate.outstanding(), s.outstanding);
        if (!was_open && s.open) ++expected_wakes;
        was_open = s.open;
        EXPECT_EQ(wakes, expected_wakes); // exactly one wake-up per resume
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, GateSteps,
    ::testing::Values(
        GateCase{"ClosesAtHighOpensOnlyAtLow",
                 {100, 40},
                 {{99, true, 99}, {1, false, 100}, {-30, false, 70}, {-29, false, 41}, {-1, true, 40}, {50, true, 90}}},
        GateCase{"OneBigSendPastTheHighMark", {100, 40}, {{250, false, 250}, {-200, false, 50}, {-10, true, 40}}},
        GateCase{"StaysOpenBelowHigh", {100, 40}, {{60, true, 60}, {-60, true, 0}, {99, true, 99}}},
        GateCase{"AcknowledgingMoreThanSentCountsAsAll",
                 {100, 40},
                 {{-500, true, 0}, {120, false, 120}, {-1000, true, 0}, {100, false, 100}}},
        GateCase{"ClosesAgainAfterResuming", {100, 40}, {{100, false, 100}, {-60, true, 40}, {60, false, 100}}},
        GateCase{"LowAtOrAboveHighIsKeptBelowIt", {10, 50}, {{10, false, 10}, {-1, true, 9}}},
        GateCase{"HighOfZeroCountsAsOne", {0, 0}, {{1, false, 1}, {-1, true, 0}}},
        // Windows: marks {100, 40} with a floor of 20; a window of 50 gives 50/20.
        GateCase{"WindowLowersTheMarks",
                 {100, 40, 20},
                 {{0, true, 0, 50}, {49, true, 49}, {1, false, 50}, {-29, false, 21}, {-1, true, 20}}},
        GateCase{"WindowBelowTheFloorTakesTheFloor", {100, 40, 20}, {{0, true, 0, 5}, {19, true, 19}, {1, false, 20}, {-13, true, 7}}},
        GateCase{"WindowAboveTheHighMarkTakesIt", {100, 40, 20}, {{0, true, 0, 5000}, {99, true, 99}, {1, false, 100}, {-60, true, 40}}},
        GateCase{"ShrinkingWindowClosesAnOpenGate", {100, 40, 20}, {{60, true, 60}, {0, false, 60, 50}, {-40, true, 20}}},
        GateCase{"GrowingWindowOpensAClosedGate", {100, 40, 20}, {{0, true, 0, 20}, {30, false, 30}, {0, true, 30, 100}, {70, false, 100}}},
        GateCase{"WithoutAFloorWindowsAreIgnored", {100, 40}, {{0, true, 0, 10}, {99, true, 99}, {1, false, 100}}}),
    [](const auto& info) { return info.param.name; });

// A source that keeps its own window while paused (an SSH channel) is not
// paused below twice that window: the page's window is raised to it, within
// the configured high mark; before any window the configured marks hold.
TEST(OutputGateTest, ASourceWindowRaisesTheLeastHighMark) {
    struct Row {
        const char* name;
        std::uint64_t source, window, high;
    };
    const Row rows[] = {
        {"no source window: the floor", 0, 5, 20},
        {"twice the source window", 15, 5, 30},
        {"a larger page window wins", 15, 70, 70},
        {"within the configured high mark", 80, 5, 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        OutputGate gate({100, 40, 20});
        gate.set_source_window(r.source);
        EXPECT_EQ(gate.current().high, 100u) << "no window named yet";
        gate.set_window(r.window);
        EXPECT_EQ(gate.current().high, r.high);
        EXPECT_EQ(gate.current().low, r.high * 40 / 100);
    }
    // Named after the window, the source window applies at once and may close the gate.
    OutputGate gate({100, 40, 20});
    gate.set_window(5);
    gate.sent(25);
    EXPECT_FALSE(gate.open());
    gate.acknowledged(1);
    gate.set_source_window(15); // least high 30, low 12
    EXPECT_FALSE(gate.open()) << "24 outstanding is above the new low mark";
    gate.acknowledged(12);
    EXPECT_TRUE(gate.open());
    gate.sent(18);
    EXPECT_FALSE(gate.open());
}

TEST(OutputGateTest, RoomIsWhatIsLeftBelowTheHighMark) {
    OutputGate gate({100, 40});
    EXPECT_EQ(gate.room(), 100u);
    gate.sent(70);
    EXPECT_EQ(gate.room(), 30u);
    gate.sent(30);
    EXPECT_EQ(gate.room(), 0u);
    gate.acknowledged(50); // closed until the low mark
    EXPECT_EQ(gate.room(), 0u);
    gate.acknowledged(10);
    EXPECT_EQ(gate.room(), 60u);
    gate.release();
    EXPECT_EQ(gate.room(), UINT64_MAX);
}

TEST(OutputGateTest, DefaultMarksAreTwoAndOneMebibyte) {
    OutputGate gate;
    EXPECT_EQ(gate.marks().high, 2u << 20);
    EXPECT_EQ(gate.marks().low, 1u << 20);
}

// A reader thread blocked on the gate goes on once another thread's
// acknowledgement opens it; the wake function runs on that thread.
TEST(OutputGateTest, BlockedReaderResumesOnAcknowledgement) {
    OutputGate gate({1000, 100});
    std::atomic<std::thread::id> woke_on{};
    gate.set_wake([&] { woke_on = std::this_thread::get_id(); });
    gate.sent(1000);
    EXPECT_FALSE(gate.wait_open(std::chrono::steady_clock::now() + 10ms));

    std::atomic<bool> reader_through{false};
    std::thread reader([&] {
        reader_through = gate.wait_open(std::chrono::steady_clock::now() + 30s);
    });
    std::thread acker([&] {
        gate.acknowledged(500); // not yet at the low mark
        gate.acknowledged(400);
    });
    acker.join();
    reader.join();
    EXPECT_TRUE(reader_through);
    EXPECT_NE(woke_on.load(), std::thread::id{});
    EXPECT_NE(woke_on.load(), std::this_thread::get_id());
}

// At the end of a session nobody acknowledges any more: release opens the
// gate for good, for a waiting reader and for whatever is sent later.
TEST(OutputGateTest, ReleaseOpensForGood) {
    OutputGate gate({100, 10});
    int wakes = 0;
    gate.set_wake([&] { ++wakes; });
    gate.sent(100);
    std::atomic<bool> reader_through{false};
    std::thread reader([&] { reader_through = gate.wait_open(std::chrono::steady_clock::now() + 30s); });
    gate.release();
    reader.join();
    EXPECT_TRUE(reader_through);
    EXPECT_EQ(wakes, 1);
    gate.sent(10'000);
    EXPECT_TRUE(gate.open());
    gate.release(); // an open gate: no second wake-up
    EXPECT_EQ(wakes, 1);
}

// The wake function may call back into the gate (it runs without the lock).
TEST(OutputGateTest, WakeMayUseTheGate) {
    OutputGate gate({10, 5});
    bool saw_open = false;
    gate.set_wake([&] { saw_open = gate.open() && gate.outstanding() == 5; });
    gate.sent(10);
    gate.acknowledged(5);
    EXPECT_TRUE(saw_open);
}

// Producers on one thread, acknowledgements on another, as in a flood: the
// counts stay exact and the gate ends open once everything is acknowledged.
TEST(OutputGateTest, ConcurrentSendsAndAcknowledgementsBalance) {
    OutputGate gate({64 * 1024, 16 * 1024});
    std::atomic<std::uint64_t> produced{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 20'000; ++i) {
            if (!gate.wait_open(std::chrono::steady_clock::now() + 30s)) break;
            gate.sent(4096);
            produced += 4096;
        }
        done = true;
    });
    std::uint64_t acked = 0;
    while (!done || acked < produced) {
        std::uint64_t now = produced;
        if (now > acked) {
            gate.acknowledged(now - acked);
            acked = now;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(produced.load(), 20'000u * 4096u);
    EXPECT_EQ(gate.outstanding(), 0u);
    EXPECT_TRUE(gate.open());
}

} // namespace
