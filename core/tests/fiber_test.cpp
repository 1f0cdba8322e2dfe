// Fibers and the jobs of the runtime: parked fibers hold no thread, every
// wait of a Slot ends in a fiber as it does on a thread, and an exception
// escaping any kind of job reaches its `failed` callback.
#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace qarn::runtime;
using namespace std::chrono_literals;

namespace {

// Far more parked fibers than the runtime has threads of any kind.
constexpr int kParked = 300;

TEST(FiberTest, ParkedFibersHoldNoThreadAndResumeWhereTheyStarted) {
    std::vector<std::shared_ptr<Slot<int>>> slots;
    std::atomic<int> finished{0}, moved{0}, sum{0};
    std::promise<void> all_done;
    for (int i = 0; i < kParked; ++i) {
        auto slot = std::make_shared<Slot<int>>();
        slots.push_back(slot);
        spawn_fiber([slot, &finished, &moved, &sum, &all_done] {
            EXPECT_TRUE(in_fiber());
            auto thread = std::this_thread::get_id();
            int got = 0;
            EXPECT_EQ(slot->wait(std::chrono::steady_clock::now() + 60s, nullptr, &got), SlotWait::Value);
            if (std::this_thread::get_id() != thread) ++moved;
            sum += got;
            if (++finished == kParked) all_done.set_value();
        });
    }
    // Every kind of job still runs while they all wait.
    std::promise<void> fiber, task, blocking;
    spawn_fiber([&] { fiber.set_value(); });
    spawn([&] { task.set_value(); });
    spawn_blocking([&] { blocking.set_value(); });
    for (auto* p : {&fiber, &task, &blocking})
        EXPECT_EQ(p->get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 0);

    std::thread answerer([&] {
        for (int i = 0; i < kParked; ++i) slots[i]->put(i);
    });
    answerer.join();
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sum.load(), kParked * (kParked - 1) / 2);
    EXPECT_EQ(moved.load(), 0);
    EXPECT_FALSE(in_fiber());
}

struct WaitCase {
    const char* name;
    SlotWait expected;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class FiberSlotWaitTest : public testing::TestWithParam<WaitCase> {};

// The waits end in a fiber for the same reasons, with the same precedence,
// as on a thread; the answer, the drop and the stop come from other threads.
TEST_P(FiberSlotWaitTest, EndsAsOnAThread) {
    const WaitCase& c = GetParam();
    auto slot = std::make_shared<Slot<int>>();
    auto stop = std::make_shared<StopSignal>();
    std::promise<std::pair<SlotWait, int>> outcome;
    std::promise<void> waiting;
    spawn_fiber([&] {
        int got = -1;
        waiting.set_value();
        auto limit = c.expected == SlotWait::TimedOut ? 100ms : 30s;
        SlotWait w = slot->wait(std::chrono::steady_clock::now() + limit, stop.get(), &got);
        outcome.set_value({w, got});
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms); // let it park first (the outcome does not depend on it)
    std::thread other([&] {
        if (c.expected == SlotWait::Value) slot->put(7);
        if (c.expected == SlotWait::Dropped) slot->drop();
        if (c.expected == SlotWait::Stopped) stop->raise();
    });
    other.join();
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [w, got] = f.get();
    EXPECT_EQ(w, c.expected);
    EXPECT_EQ(got, c.expected == SlotWait::Value ? 7 : -1);
}

INSTANTIATE_TEST_SUITE_P(Ends, FiberSlotWaitTest,
                         testing::Values(WaitCase{"Answered", SlotWait::Value}, WaitCase{"Dropped", SlotWait::Dropped},
                                         WaitCase{"Stopped", SlotWait::Stopped},
                                         WaitCase{"TimedOut", SlotWait::TimedOut}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FiberTest, SleepUnlessStoppedParksForItsTime) {
    std::promise<std::chrono::milliseconds> slept;
    spawn_fiber([&] {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(sleep_unless_stopped(150ms, nullptr));
        slept.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    });
    auto f = slept.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_GE(f.get(), 150ms);
}

using Spawner = void (*)(std::function<void()>, Failed);
struct FailCase {
    const char* name;
    Spawner spawner;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class JobFailureTest : public testing::TestWithParam<FailCase> {};

TEST_P(JobFailureTest, AnEscapingExceptionReachesFailedWithItsText) {
    std::promise<std::string> failed;
    GetParam().spawner([] { throw std::runtime_error("the job broke"); },
                       [&](const std::string& what) { failed.set_value(what); });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "the job broke");
    // The thread that ran it lives on.
    std::promise<void> next;
    GetParam().spawner([&] { next.set_value(); }, {});
    EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
}

// Frames with arrays between them, so that the sanitized build puts guard
// bytes on the stack, left behind by the throw that skips their epilogues.
[[gnu::noinline]] void throw_from_deep(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth == 0) throw std::runtime_error("from deep down");
    throw_from_deep(depth - 1);
    pad[1] = pad[0];
}

[[gnu::noinline]] int touch_stack() {
    volatile char big[64 * 1024];
    for (std::size_t i = 0; i < sizeof big; i += 16)
        big[i] = 1;
    int sum = 0;
    for (std::size_t i = 0; i < sizeof big; i += 16)
        sum += big[i];
    return sum;
}

// The stack a throw has unwound is plain memory again for what runs next on
// it: the catching fiber's own later calls, and the fibers after it.
TEST(FiberTest, AStackUnwoundByAThrowIsUsableAgain) {
    constexpr int kFibers = 16;
    std::atomic<int> caught{0}, sums{0}, ended{0};
    std::promise<void> all;
    for (int i = 0; i < kFibers; ++i) {
        spawn_fiber([&] {
            for (int round = 0; round < 3; ++round) {
                try {
                    throw_from_deep(40);
                } catch (const std::runtime_error&) {
                    ++caught;
                }
                sums += touch_stack();
            }
            if (++ended == kFibers) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(caught.load(), 3 * kFibers);
    EXPECT_EQ(sums.load(), 3 * kFibers * 4096);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobFailureTest,
                         testing::Values(FailCase{"Task", &spawn}, FailCase{"Blocking", &spawn_blocking},
                                         FailCase{"Fiber", &spawn_fiber}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
