/*
 * Runs the runtime's building blocks under real threads: the queue, the guarded value, task
 * spawning, the log filter and installer, and the stop signal with its slots. A queue is open
 * while a sender exists, so the tests drop or reset senders to reach the closed state. Slots and
 * sleeps take an optional stop signal, which ends a wait early and stays raised. Long deadlines
 * such as 10s or 60s are only a bound for failures; a passing run does not wait them out. Log
 * installation is process-wide, so one test alone does it.
 */
#include "runtime/guarded.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace qarn;
using namespace qarn::runtime;
using namespace std::chrono_literals;

namespace {

// Each item encodes its sender as p * 1000 + i, so 2005 is item 5 of producer 2. That lets the
// receiver check order within one producer while the four interleave freely.
TEST(QueueTest, KeepsOrderAcrossProducersAndClosesWithLastSender) {
    auto [tx, rx] = make_queue<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([p, s = tx] {
            for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s.send(p * 1000 + i));
        });
    // Each thread holds its own copy of the sender. Without this reset the queue would stay open
    // after they finish, and the loop would end in a timeout instead of Closed.
    tx.reset();
    // Starts at -1 so that producer 0's first item, 0, already counts as an increase.
    std::vector<int> last(4, -1);
    int count = 0;
    for (;;) {
        auto got = rx.pop_until(std::chrono::steady_clock::now() + 10s);
        if (got.status == Wait::Closed) break;
        ASSERT_EQ(got.status, Wait::Item);
        int p = *got.item / 1000;
        EXPECT_GT(*got.item, last[p]); // one producer's items keep their order
        last[p] = *got.item;
        ++count;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, 4000);
}

TEST(QueueTest, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_queue<std::string>();
    // The item is still unread when the receiver is destroyed at the end of the inner scope below,
    // so a queue with items in it must refuse further sends too.
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send("b"));
}

TEST(QueueTest, QueuedItemsArriveBeforeClosed) {
    auto [tx, rx] = make_queue<int>();
    ASSERT_TRUE(tx.send(1));
    tx.reset();
    EXPECT_EQ(rx.try_pop().status, Wait::Item);
    EXPECT_EQ(rx.try_pop().status, Wait::Closed);
}

TEST(QueueTest, DeadlineAndWakeUp) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_EQ(rx.try_pop().status, Wait::Timeout);
    EXPECT_EQ(rx.pop_until(std::chrono::steady_clock::now() + 20ms).status, Wait::Timeout);
    // The waker may run before pop() starts to wait. The wake must therefore be remembered, as
    // this pop() has no deadline to end it.
    auto waker = rx.waker();
    std::thread t([waker] { waker.wake(); });
    EXPECT_EQ(rx.pop().status, Wait::Woken);
    t.join();
}

// An armed callback is spent by one firing: two sends after one arm() count once. The plain int is
// enough because the callbacks run on this thread, inside send, arm or reset.
TEST(QueueTest, ArmFiresOnceOnSendOrCloseAndAtOnceWhenReady) {
    auto [tx, rx] = make_queue<int>();
    int fired = 0;
    rx.arm([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(fired, 1);
    rx.arm([&] { ++fired; }); // items waiting: runs at once
    EXPECT_EQ(fired, 2);
    (void)rx.try_pop();
    (void)rx.try_pop();
    // Both items were taken out first, so this arm() finds nothing ready and it is the close that
    // fires it.
    rx.arm([&] { ++fired; });
    tx.reset();
    EXPECT_EQ(fired, 3);
}

// Unlike arm(), the callback stays set after it has run: three sends give three calls with nobody
// popping.
TEST(QueueTest, NotifyRunsOnEverySend) {
    auto [tx, rx] = make_queue<int>();
    std::atomic<int> n{0};
    rx.set_notify([&] { ++n; });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(n.load(), 3);
}

// The guard is destroyed while the exception unwinds, which is what marks the value. The element
// pushed before the throw stays, hence size 1, and a plain lock() does not clear the mark, so
// lock_trusted() still refuses afterwards.
TEST(GuardedTest, UnwindingPoisonsAndLockStillGivesTheValue) {
    Guarded<std::vector<int>> g;
    EXPECT_THROW(
        {
            auto guard = g.lock();
            guard->push_back(1);
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_TRUE(g.is_poisoned());
    EXPECT_EQ(g.lock()->size(), 1u);          // used anyway, as left
    EXPECT_FALSE(g.lock_trusted().has_value()); // trust checks refuse it
}

TEST(GuardedTest, NormalReleaseDoesNotPoisonEvenInsideCatch) {
    Guarded<int> g(5);
    try {
        // Inside the handler an exception is current but nothing is unwinding. A guard that only
        // asked whether an exception exists would poison the value here by mistake.
        throw 1;
    } catch (...) {
        auto guard = g.lock(); // taken and released inside a handler, not unwound
        *guard = 6;
    }
    EXPECT_FALSE(g.is_poisoned());
    ASSERT_TRUE(g.lock_trusted().has_value());
    EXPECT_EQ(**g.lock_trusted(), 6);
}

TEST(RuntimeTest, TasksAndBlockingWorkRunAndSurviveExceptions) {
    std::promise<int> task_done, blocking_done;
    // The exception must end neither the process nor the threads that run tasks: the two get()
    // calls below return only if later work still runs.
    spawn([] { throw std::runtime_error("escapes"); });
    spawn([&] { task_done.set_value(1); });
    spawn_blocking([&] { blocking_done.set_value(2); });
    EXPECT_EQ(task_done.get_future().get(), 1);
    EXPECT_EQ(blocking_done.get_future().get(), 2);
    EXPECT_GE(task_threads(), 1u);
}

// One row of the filter table: the directives to parse, the module path asked about and the
// threshold expected for it.
struct FilterCase {
    const char* name;
    const char* directives;
    const char* module;
    log::Level expected;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LogFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, Threshold) {
    EXPECT_EQ(log::Filter::parse(GetParam().directives).threshold(GetParam().module), GetParam().expected);
}

// The longest matching path decides, wherever it stands in the list: in LongestPathWins,
// "qarn_app_lib::tools=off" beats both the shorter path and the bare "info" after it. Paths match
// by whole "::" segments, and level names in capitals are accepted. The lambda turns each name
// into part of the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilterTest,
    testing::Values(FilterCase{"EmptyMeansErrors", "", "qarn_app_lib", log::Level::Error},
                    FilterCase{"LevelAlone", "warn", "qarn_app_lib::tools", log::Level::Warn},
                    FilterCase{"ModulePrefix", "qarn_app_lib=debug", "qarn_app_lib::tools", log::Level::Debug},
                    FilterCase{"OtherModuleUntouched", "qarn_app_lib=debug", "qarn_core", log::Level::Error},
                    FilterCase{"NoPartialSegment", "qarn_app=debug", "qarn_app_lib", log::Level::Error},
                    FilterCase{"LongestPathWins", "qarn_app_lib=debug,qarn_app_lib::tools=off,info",
                               "qarn_app_lib::tools::x", log::Level::Off},
                    FilterCase{"InvalidIgnored", "loud,=warn,a=b,qarn_core=TRACE", "qarn_core::ssh",
                               log::Level::Trace},
                    FilterCase{"OnlyInvalidMeansErrors", "nonsense", "x", log::Level::Error}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(LogTest, InstallsOnceAndWritesOnlyWhatTheFilterLetsThrough) {
    // Static, so a repeated run in the same process keeps the first result; a second install would
    // return false and fail the assertion.
    static const bool installed = log::install(log::Filter::parse("warn,qarn_core::quiet=off"), log::Color::Never);
    ASSERT_TRUE(installed);
    EXPECT_FALSE(log::install(log::Filter::parse("trace"), log::Color::Never)); // already installed
    ::testing::internal::CaptureStdout();
    log::warn("qarn_app_lib::tools", "aviso visível");
    log::info("qarn_app_lib::tools", "informação escondida");
    // Even an error is dropped here, because the module's own "off" overrides the general "warn".
    log::error("qarn_core::quiet", "silenciado");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" warning "), std::string::npos) << out;
    EXPECT_NE(out.find("qarn_app_lib::tools: aviso visível"), std::string::npos) << out;
    EXPECT_EQ(out.find("escondida"), std::string::npos);
    EXPECT_EQ(out.find("silenciado"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos); // no colour codes
}

} // namespace

namespace {

TEST(StopSignalTest, WakesEveryWaitAndStaysRaised) {
    StopSignal stop;
    Slot<int> a, b;
    std::atomic<int> stopped{0};
    std::thread ta([&] { stopped += a.wait(std::chrono::steady_clock::now() + 60s, &stop, nullptr) == SlotWait::Stopped; });
    std::thread tb([&] { stopped += b.wait(std::chrono::steady_clock::now() + 60s, &stop, nullptr) == SlotWait::Stopped; });
    // The threads may or may not be waiting yet. Both orders must end in Stopped, which is why the
    // signal stays raised.
    stop.raise();
    ta.join();
    tb.join();
    EXPECT_EQ(stopped.load(), 2);
    // Raised before the wait: the wait ends at once.
    Slot<int> late;
    EXPECT_EQ(late.wait(std::chrono::steady_clock::now() + 60s, &stop, nullptr), SlotWait::Stopped);
    EXPECT_FALSE(sleep_unless_stopped(60s, &stop));
}

TEST(SlotTest, FirstAnswerWinsOverDropDeadlineAndStop) {
    StopSignal stop;
    Slot<int> s;
    EXPECT_TRUE(s.put(7));
    EXPECT_FALSE(s.put(8));
    s.drop();
    stop.raise();
    int v = 0;
    // The deadline is already past, the signal raised and the slot dropped, yet the stored 7 is
    // returned: a value is looked for before any reason to give up.
    EXPECT_EQ(s.wait(std::chrono::steady_clock::now() - 1s, &stop, &v), SlotWait::Value);
    EXPECT_EQ(v, 7);
    Slot<int> dropped;
    dropped.drop();
    // A drop settles the slot as an answer would, so a later put is refused.
    EXPECT_FALSE(dropped.put(1));
    EXPECT_EQ(dropped.wait(std::chrono::steady_clock::now() + 60s, nullptr, nullptr), SlotWait::Dropped);
    Slot<int> timed;
    EXPECT_EQ(timed.wait(std::chrono::steady_clock::now() + 20ms, nullptr, nullptr), SlotWait::TimedOut);
    // True means the whole time was slept; the stop test gets false from the same call.
    EXPECT_TRUE(sleep_unless_stopped(1ms, nullptr));
}

TEST(StopSignalTest, ForgetWaitsForARunningCallback) {
    // Repeated because the threads race: forget() may come before the callback, giving 0, or after
    // or during it, giving 1.
    for (int round = 0; round < 20; ++round) {
        StopSignal stop;
        auto alive = std::make_unique<std::atomic<int>>(0);
        std::uint64_t id = stop.on_raise([p = alive.get()] { p->fetch_add(1); });
        std::thread raiser([&] { stop.raise(); });
        // Must not return while the callback is running, since the counter it points to is freed
        // two lines on.
        stop.forget(id);
        int seen = alive->load();
        alive.reset(); // freed after forget: the callback never runs later
        raiser.join();
        EXPECT_LE(seen, 1);
    }
}

} // namespace
