#include "lib/forwarder.hpp"
#include "support/echo_session.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

class ForwarderTest : public ::testing::Test {
protected:
    Pump start() { return pump_events(id, sessions, metas, channel); }
    bool registered() { return sessions->lock()->contains(id) || metas->lock()->contains(id); }
    bool gone() { return !sessions->lock()->contains(id) && !metas->lock()->contains(id); }
    static SessionMeta meta() { return SessionMeta{"web", "10.0.0.1", 1.0f, Protocol::Ssh}; }

    Uuid id = Uuid::v4();
    Shared<SessionMap> sessions = make_shared_guarded<SessionMap>();
    Shared<MetaMap> metas = make_shared_guarded<MetaMap>();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
};

TEST_F(ForwarderTest, EchoSessionFramesArriveInOrderAndClosedEndsEverything) {
    Pump pump = start();
    auto echo = EchoSession::start(pump.events());
    auto probe = echo->probe();
    ASSERT_TRUE(pump.register_session(Session::ssh(echo), meta()));
    EXPECT_TRUE(sessions->lock()->contains(id));
    EXPECT_EQ(metas->lock()->at(id).host, "10.0.0.1");
    std::string written;
    for (int i = 0; i < 200; ++i) {
        echo->write(std::to_string(i) + ",");
        written += std::to_string(i) + ",";
    }
    echo->close();
    echo.reset();
    pump = Pump(id, {}, nullptr); // the open command's own sender is gone too
    ASSERT_TRUE(wait_until([&] { return gone() && probe->ended; }));
    // Output in quick succession may be joined into fewer frames; the bytes
    // and their order are what counts.
    auto frames = channel->frames();
    ASSERT_GE(frames.size(), 2u);
    std::string received;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        ASSERT_EQ(frames[i].at(0), 0x00) << "frame " << i << " is not Output";
        received.append(frames[i].begin() + 1, frames[i].end());
    }
    EXPECT_EQ(received, written);
    EXPECT_EQ(frames.back(), (Bytes{0x04, '[', ']'}));
}

TEST_F(ForwarderTest, InteractiveOutputGoesOutAloneAndAFloodIsJoined) {
    Pump pump = start();
    auto producer = pump.events();
    ASSERT_TRUE(producer.send(events::Output{"echo"}));
    ASSERT_TRUE(wait_until([&] { return channel->frames().size() == 1; }));
    EXPECT_EQ(channel->frames()[0], (Bytes{0x00, 'e', 'c', 'h', 'o'}));

    // 1,000 pieces of 1,000 bytes waiting at once: joined, never split,
    // held output sent before the next other event. The channel holds the
    // forwarder's first send until all are queued, since a producer that
    // the scheduler slows to a trickle rightly gets its pieces out alone.
    // Each join window lets its first 32 KiB go out as they come, so a
    // forwarder thread that loses the processor for a few windows sends
    // a few dozen more frames; a flood that is not joined sends them all.
    const std::string piece(1000, 'x');
    channel->hold_sends();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(producer.send(events::Output{piece}));
    ASSERT_TRUE(producer.send(events::DesktopSize{7, 0}));
    channel->release_sends();
    ASSERT_TRUE(wait_until([&] { return channel->frames().size() >= 2 && channel->frames().back()[0] == 0x02; }));
    auto frames = channel->frames();
    std::size_t bytes = 0;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        ASSERT_EQ(frames[i][0], 0x00);
        ASSERT_EQ((frames[i].size() - 1) % piece.size(), 0u);
        bytes += frames[i].size() - 1;
    }
    EXPECT_EQ(bytes, 1000 * piece.size());
    EXPECT_LT(frames.size(), 500u) << "the flood was not joined";

    // Held output still goes out without anything following it.
    ASSERT_TRUE(producer.send(events::Output{"a"}));
    ASSERT_TRUE(producer.send(events::Output{"b"}));
    ASSERT_TRUE(wait_until([&] {
        auto f = channel->frames();
        std::string tail;
        for (std::size_t i = frames.size(); i < f.size(); ++i) tail.append(f[i].begin() + 1, f[i].end());
        return tail == "ab";
    }));
}

TEST_F(ForwarderTest, EventsAfterClosedAreDropped) {
    Pump pump = start();
    auto producer = pump.events();
    ASSERT_TRUE(producer.send(events::Output{"a"}));
    ASSERT_TRUE(producer.send(events::Closed{{Part::plain("lost connection")}}));
    (void)producer.send(events::Output{"late"});
    ASSERT_TRUE(wait_until([&] { return producer.receiver_gone(); }));
    EXPECT_FALSE(producer.send(events::Output{"later"}));
    auto frames = channel->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1][0], 0x04);
}

TEST_F(ForwarderTest, AFailedFirstSendRemovesTheSessionAndClosesItsCommandQueue) {
    channel->fail_from(0);
    Pump pump = start();
    auto echo = EchoSession::start(pump.events());
    auto probe = echo->probe();
    ASSERT_TRUE(pump.register_session(Session::ssh(echo), meta()));
    echo->write("hello"); // the first frame fails
    echo.reset();         // the registry held the last handle
    // The forwarder's end removes the entries, then drops the queue's receiving side.
    ASSERT_TRUE(wait_until([&] { return gone() && probe->ended && pump.events().receiver_gone(); }));
    EXPECT_TRUE(channel->frames().empty());
    EXPECT_EQ(channel->attempts(), 1);
}

TEST_F(ForwarderTest, AllSendersDroppedEndsWithoutAFrame) {
    auto desktop = std::make_shared<FakeDesktop>();
    {
        Pump pump = start();
        ASSERT_TRUE(pump.register_session(Session::rdp(desktop), meta()));
    } // the only sender goes with the pump
    ASSERT_TRUE(wait_until([&] { return gone(); }));
    EXPECT_TRUE(channel->frames().empty());
    EXPECT_EQ(desktop.use_count(), 1); // the registry's handle was dropped
}

TEST_F(ForwarderTest, ASessionRegisteredAfterTheForwarderEndedIsClosedAtOnce) {
    channel->fail_from(0);
    Pump pump = start();
    ASSERT_TRUE(pump.events().send(events::Output{"notice while connecting"}));
    ASSERT_TRUE(wait_until([&] { return pump.events().receiver_gone(); }));
    auto echo = EchoSession::start(pump.events());
    auto probe = echo->probe();
    EXPECT_FALSE(pump.register_session(Session::ssh(echo), meta()));
    echo.reset();
    EXPECT_TRUE(gone());
    EXPECT_TRUE(wait_until([&] { return probe->ended.load(); }));
}

TEST_F(ForwarderTest, ManySessionsEachKeepTheirOwnOrder) {
    constexpr int kSessions = 16, kEvents = 300;
    std::vector<std::shared_ptr<FakeChannel>> channels;
    std::vector<Pump> pumps;
    for (int s = 0; s < kSessions; ++s) {
        channels.push_back(std::make_shared<FakeChannel>());
        pumps.push_back(pump_events(Uuid::v4(), sessions, metas, channels.back()));
    }
    for (int i = 0; i < kEvents; ++i)
        for (auto& p : pumps) ASSERT_TRUE(p.events().send(events::DesktopSize{static_cast<std::uint16_t>(i), 0}));
    pumps.clear();
    for (auto& ch : channels) {
        ASSERT_TRUE(wait_until([&] { return ch->frames().size() == kEvents; }));
        auto frames = ch->frames();
        for (int i = 0; i < kEvents; ++i) EXPECT_EQ(frames[i][1] | (frames[i][2] << 8), i);
    }
}

} // namespace
