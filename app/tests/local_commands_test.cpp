// local_* and serial_* through the dispatcher: real shells on a real
// pseudo-terminal, serial lines on socat pseudo-terminal pairs; the page is
// a recording channel.
#include "lib/forwarder.hpp"
#include "lib/local_state.hpp"
#include "socat/socat_pair.hpp"
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"
#include "support/frames.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

namespace qarn::testing {
namespace {

constexpr const char* kSerialId = "66666666-6666-4666-8666-666666666666";
constexpr const char* kSshId = "77777777-7777-4777-8777-777777777777";
constexpr const char* kRandomId = "88888888-8888-4888-8888-888888888888";

// How long an interactive bash may take to read its start-up files and
// answer: it reads the user's ~/.bashrc, which took 3.5 s under load on a
// machine where that file starts a Python version manager. A condition
// wait: a passing test never waits it out.
constexpr auto kInteractiveBashStart = std::chrono::seconds(60);

class LineCommandsTest : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        states->manage(local_state);
        states->manage(serial_state);
    }
    std::string channel_arg(const std::shared_ptr<FakeChannel>& ch) { return services.add_channel(ch); }
    Replied open_local(const nlohmann::json& shell_id, const std::shared_ptr<FakeChannel>& ch) {
        return call("local_open", nlohmann::json{{"shellId", shell_id}, {"cols", 91}, {"rows", 27},
                                                 {"onEvent", channel_arg(ch)}}.dump());
    }
    std::string id_of(const Replied& r) {
        EXPECT_TRUE(r.ok) << r.json;
        return r.ok ? nlohmann::json::parse(r.json).get<std::string>() : "";
    }
    void gui(const std::string& cmd, nlohmann::json args) {
        auto r = call(cmd, args.dump());
        EXPECT_TRUE(r.ok && r.json == "null") << cmd << " " << r.json;
    }
    bool live(const std::shared_ptr<app::SessionRegistry<local::LocalSession>>& reg, const std::string& id) {
        return reg->contains(Uuid::parse(id).value());
    }
    // After the end: exactly one Closed, last, with these parts.
    void expect_closed_last(const FakeChannel& ch, const std::string& parts) {
        ASSERT_TRUE(wait_until([&] { return !closed_of(ch).empty(); })) << output_of(ch);
        auto frames = frames_of(ch);
        EXPECT_EQ(frames.back().tag, 4);
        EXPECT_EQ(closed_of(ch), std::vector<std::string>{parts});
    }

    std::shared_ptr<app::LocalState> local_state = std::make_shared<app::LocalState>();
    std::shared_ptr<app::SerialState> serial_state = std::make_shared<app::SerialState>();
};

TEST_F(LineCommandsTest, ShellsListAndTheDefaultShellOpensFirstOfThem) {
    auto shells = ok_json("local_shells", "{}");
    ASSERT_TRUE(shells.is_array());
    ASSERT_FALSE(shells.empty());
    for (const auto& s : shells) {
        EXPECT_EQ(s.size(), 3u) << s;
        EXPECT_EQ(s["id"].get<std::string>().rfind("unix:/", 0), 0u) << s;
        EXPECT_EQ(s["kind"], "unix");
    }
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_local(nullptr, ch));
    ASSERT_FALSE(id.empty());
    const std::string first = shells[0]["id"].get<std::string>().substr(5);
    gui("local_write", {{"sessionId", id}, {"data", "echo \"shell=$0\"; stty size\n"}});
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("27 91") != std::string::npos; })) << output_of(*ch);
    EXPECT_NE(output_of(*ch).find("shell=" + first), std::string::npos) << output_of(*ch);
    gui("local_close", {{"sessionId", id}});
    expect_closed_last(*ch, "[]");
    EXPECT_TRUE(wait_until([&] { return local_state->shells->size() == 0; }));
}

TEST_F(LineCommandsTest, BashRoundTripResizeAndCloseKeepsTheLastOutput) {
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_local("unix:/bin/bash", ch));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(live(local_state->shells, id));
    gui("local_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}});
    gui("local_write", {{"sessionId", id}, {"data", "stty size; echo \xc3\xa9-$((40+2))\n"}});
    ASSERT_TRUE(
        wait_until([&] { return output_of(*ch).find("\xc3\xa9-42") != std::string::npos; }, kInteractiveBashStart))
        << output_of(*ch);
    EXPECT_NE(output_of(*ch).find("40 120"), std::string::npos);
    gui("local_close", {{"sessionId", id}});
    EXPECT_FALSE(live(local_state->shells, id));
    expect_closed_last(*ch, "[]");
}

// A mouse report past column 95 from xterm.js's default encoding: one byte per character.
TEST_F(LineCommandsTest, BinaryInputReachesTheShellOneBytePerCharacter) {
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_local("unix:/bin/bash", ch));
    ASSERT_FALSE(id.empty());
    gui("local_write", {{"sessionId", id}, {"data", "stty raw -echo; echo raw-$((1+1)); head -c 7 | od -An -tx1; stty sane\n"}});
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("raw-2") != std::string::npos; }, kInteractiveBashStart))
        << output_of(*ch);
    auto r = call("local_write", R"({"sessionId":")" + id + R"(","data":"\u001b[M ¤8","binary":true})");
    ASSERT_TRUE(r.ok) << r.json;
    gui("local_write", {{"sessionId", id}, {"data", "\xc2\xa4"}, {"binary", false}});
    ASSERT_TRUE(wait_until([&] { return output_of(*ch).find("1b 5b 4d 20 a4 38 c2") != std::string::npos; }))
        << output_of(*ch);
    gui("local_close", {{"sessionId", id}});
    expect_closed_last(*ch, "[]");
}

TEST_F(LineCommandsTest, ExitFromInsideEndsTheSessionAndForgetsTheId) {
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_local("unix:/bin/sh", ch));
    ASSERT_FALSE(id.empty());
    gui("local_write", {{"sessionId", id}, {"data", "echo bye-$((1+1)); exit 7\n"}});
    expect_closed_last(*ch, "[]");
    EXPECT_NE(output_of(*ch).find("bye-2"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return !live(local_state->shells, id); }));
    gui("local_write", {{"sessionId", id}, {"data", "ignored\n"}});
}

TEST_F(LineCommandsTest, UnknownShellAndIdsAreHandled) {
    auto ch = std::make_shared<FakeChannel>();
    auto r = open_local("unix:/bin/nosuch", ch);
    EXPECT_EQ(code_of(r), "shell.unknown");
    EXPECT_NE(r.json.find(R"("shell":"unix:/bin/nosuch")"), std::string::npos) << r.json;
    EXPECT_EQ(ch->attempts(), 0);
    EXPECT_EQ(local_state->shells->size(), 0u);
    for (const char* cmd : {"local_write", "serial_write"}) gui(cmd, {{"sessionId", kRandomId}, {"data", "x"}});
    gui("local_resize", {{"sessionId", kRandomId}, {"cols", 1}, {"rows", 1}});
    for (const char* cmd : {"local_close", "serial_break", "serial_close"}) gui(cmd, {{"sessionId", kRandomId}});
}

TEST_F(LineCommandsTest, APageThatGoesAwayEndsItsShell) {
    auto ch = std::make_shared<FakeChannel>();
    ch->fail_from(0);
    std::string id = id_of(open_local("unix:/bin/bash", ch));
    ASSERT_FALSE(id.empty());
    // The first output (the prompt) fails to go out: the forwarder ends,
    // removes the shell and so hangs it up.
    EXPECT_TRUE(wait_until([&] { return local_state->shells->size() == 0; }, kInteractiveBashStart));
}

// A page channel that also takes the page's acknowledgements, which the
// test then gives by hand.
class AckingChannel : public FakeChannel {
public:
    void on_acknowledged(std::function<void(const shell::Acknowledgement&)> fn) override {
        std::lock_guard lock(m_mutex);
        m_ack = std::move(fn);
    }
    void acknowledge(std::uint64_t n, std::uint64_t window = 0) {
        std::function<void(const shell::Acknowledgement&)> fn;
        {
            std::lock_guard lock(m_mutex);
            fn = m_ack;
        }
        if (fn) fn({n, window});
    }
    std::uint64_t output_bytes() const { return payload_bytes(0); }

private:
    std::mutex m_mutex;
    std::function<void(const shell::Acknowledgement&)> m_ack;
};

// How long a flood may take to reach a mark: 12 MiB through a
// pseudo-terminal took 2-4 s on a busy two-core machine, and ten times that
// when the reader woke for every few KiB (each wake-up behind the other
// tests' threads). The tests check where the flood stops, not how fast it
// gets there.
constexpr auto kFloodTime = std::chrono::seconds(60);

TEST_F(LineCommandsTest, EndlessOutputWaitsForThePage) {
    auto ch = std::make_shared<AckingChannel>();
    std::string id = id_of(open_local("unix:/bin/sh", ch));
    ASSERT_FALSE(id.empty());
    gui("local_write", {{"sessionId", id}, {"data", "yes flood-of-lines\n"}});
    // Nothing is acknowledged: the shell is read up to the terminal's
    // high-water mark and one read past it, then held back by the pseudo-terminal.
    constexpr std::uint64_t kHigh = app::kTerminalMarks.high, kOneRead = 16 * 1024;
    ASSERT_TRUE(wait_until([&] { return ch->output_bytes() >= kHigh; }, kFloodTime)) << ch->output_bytes();
    std::uint64_t settled = 0;
    for (int i = 0; i < 5; ++i) { // the forwarder may still hold a joined flood for a few ms
        settled = ch->output_bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ch->output_bytes(), settled) << "the flood stopped";
    EXPECT_LE(settled, kHigh + kOneRead);
    // The page catches up: the shell is read again.
    ch->acknowledge(settled);
    EXPECT_TRUE(wait_until([&] { return ch->output_bytes() >= settled + kHigh / 2; }, kFloodTime));
    gui("local_close", {{"sessionId", id}});
    // The end releases the gate, so the shell's last output and Closed come out.
    ASSERT_TRUE(wait_until([&] {
        ch->acknowledge(kHigh);
        return ch->frame_count(4) != 0; // a Closed frame
    }));
    EXPECT_TRUE(wait_until([&] { return local_state->shells->size() == 0; }));
}

// A page that names a small window (a slow page) is sent only about that
// much ahead: the marks in use shrink to it, never below their floor.
TEST_F(LineCommandsTest, APageWindowBoundsWhatIsOnTheWay) {
    auto ch = std::make_shared<AckingChannel>();
    std::string id = id_of(open_local("unix:/bin/sh", ch));
    ASSERT_FALSE(id.empty());
    ch->acknowledge(0, 1); // below the floor: the floor holds
    gui("local_write", {{"sessionId", id}, {"data", "yes flood-of-lines\n"}});
    constexpr std::uint64_t kFloor = app::kTerminalMarks.floor, kOneRead = 16 * 1024;
    ASSERT_TRUE(wait_until([&] { return ch->output_bytes() >= kFloor; }, kFloodTime)) << ch->output_bytes();
    std::uint64_t settled = 0;
    for (int i = 0; i < 5; ++i) {
        settled = ch->output_bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ch->output_bytes(), settled) << "the flood stopped";
    EXPECT_LE(settled, kFloor + kOneRead);
    // A faster page names a larger window: the shell is read again up to it.
    ch->acknowledge(0, 4 * kFloor);
    EXPECT_TRUE(wait_until([&] { return ch->output_bytes() >= 3 * kFloor; }, kFloodTime));
    gui("local_close", {{"sessionId", id}});
    ASSERT_TRUE(wait_until([&] {
        ch->acknowledge(app::kTerminalMarks.high);
        return ch->frame_count(4) != 0; // a Closed frame
    }));
    EXPECT_TRUE(wait_until([&] { return local_state->shells->size() == 0; }));
}

// A serial connection on one end of a socat pair.
class SerialCommandsTest : public LineCommandsTest {
protected:
    void SetUp() override {
        LineCommandsTest::SetUp();
        std::string why;
        pair = test::SocatPair::start(&why);
        ASSERT_TRUE(pair) << why;
        Connection c = make_connection(kSerialId, "console", Protocol::Serial);
        c.host = pair->device();
        c.port = 0;
        c.serial = SerialOptions{19200, 7, Parity::Even, 2, FlowControl::None};
        add_connection(c);
        peer = UniqueFd(::open(pair->peer().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(peer.valid());
    }
    Replied open_serial(const char* id, const std::shared_ptr<FakeChannel>& ch) {
        return call("serial_open", nlohmann::json{{"connectionId", id}, {"onEvent", channel_arg(ch)}}.dump());
    }
    std::string peer_read(std::size_t want) {
        std::string got;
        EXPECT_TRUE(wait_until([&] {
            char buf[256];
            const ssize_t n = ::read(peer.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            return got.size() >= want;
        })) << got;
        return got;
    }

    std::unique_ptr<test::SocatPair> pair;
    UniqueFd peer;
};

TEST_F(SerialCommandsTest, BytesBothWaysBreakThenWriteAndClose) {
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_serial(kSerialId, ch));
    ASSERT_FALSE(id.empty());
    const std::string stty = test::command_output("stty -F " + pair->device() + " -a 2>&1");
    EXPECT_NE(stty.find("speed 19200"), std::string::npos) << stty;
    EXPECT_NE(stty.find(" cstopb"), std::string::npos) << stty;

    gui("serial_write", {{"sessionId", id}, {"data", "show version\r"}});
    EXPECT_EQ(peer_read(13), "show version\r");
    // Binary data (a mouse report past column 95) goes out one byte per character.
    auto binary = call("serial_write", R"({"sessionId":")" + id + R"(","data":"\u001b[M ¤8","binary":true})");
    ASSERT_TRUE(binary.ok) << binary.json;
    EXPECT_EQ(peer_read(6), "\x1b[M \xa4" "8");
    ASSERT_EQ(::write(peer.get(), "Router>", 7), 7);
    ASSERT_TRUE(wait_until([&] { return output_of(*ch) == "Router>"; })) << output_of(*ch);

    const auto sent = std::chrono::steady_clock::now();
    gui("serial_break", {{"sessionId", id}});
    gui("serial_write", {{"sessionId", id}, {"data", "after"}});
    EXPECT_EQ(peer_read(5), "after");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

    gui("serial_close", {{"sessionId", id}});
    expect_closed_last(*ch, "[]");
    EXPECT_TRUE(wait_until([&] { return serial_state->lines->size() == 0; }));
}

TEST_F(SerialCommandsTest, LostDeviceReachesThePageAndTheLineIsForgotten) {
    auto ch = std::make_shared<FakeChannel>();
    std::string id = id_of(open_serial(kSerialId, ch));
    ASSERT_FALSE(id.empty());
    peer.reset();
    pair->stop();
    ASSERT_TRUE(wait_until([&] { return !closed_of(*ch).empty(); }));
    auto parts = nlohmann::json::parse(closed_of(*ch).at(0));
    ASSERT_EQ(parts.size(), 2u) << parts;
    EXPECT_EQ(parts[0]["code"], "serial.lost");
    EXPECT_EQ(parts[0]["params"]["port"], pair->device());
    EXPECT_TRUE(wait_until([&] { return serial_state->lines->size() == 0; }));
}

TEST_F(SerialCommandsTest, OpenFailuresSendNothing) {
    add_connection(make_connection(kSshId, "ssh", Protocol::Ssh));
    Connection gone = make_connection("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "gone", Protocol::Serial);
    gone.host = "/dev/ttyQARN404";
    add_connection(gone);
    struct Row {
        const char* name;
        const char* id;
        const char* code;
    };
    const Row rows[] = {
        {"unknown connection", kRandomId, "conn.notFound"},
        {"an SSH connection", kSshId, "conn.notFound"},
        {"missing device", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "serial.notFound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto ch = std::make_shared<FakeChannel>();
        auto r = open_serial(row.id, ch);
        EXPECT_EQ(code_of(r), row.code) << r.json;
        EXPECT_EQ(ch->attempts(), 0);
    }
    EXPECT_NE(open_serial("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", std::make_shared<FakeChannel>())
                  .json.find(R"("port":"/dev/ttyQARN404")"),
              std::string::npos);
    EXPECT_TRUE(wait_until([&] { return serial_state->lines->size() == 0; }));
}

TEST_F(SerialCommandsTest, PortListIsJson) {
    auto ports = ok_json("serial_ports", "{}");
    ASSERT_TRUE(ports.is_array());
    for (const auto& p : ports) {
        EXPECT_TRUE(p["name"].is_string());
        EXPECT_TRUE(p["description"].is_string() || p["description"].is_null());
    }
}

} // namespace
} // namespace qarn::testing
