// Port listing order, and serial lines over real pseudo-terminal pairs from
// socat: the line settings as `stty -F` reads them, bytes both ways, the
// break, the peer's hang-up, a close while the line takes nothing, and what
// is refused before any event.
#include "serial/line.hpp"
#include "serial/ports.hpp"
#include "serial/session.hpp"
#include "socat/socat_pair.hpp"
#include "sshd/sshd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace qarn::serial {
namespace {

using namespace std::chrono_literals;
using Kind = Enumerated::Kind;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(SerialPorts, NaturalOrderAndDescriptions) {
    std::vector<Enumerated> found{
        {"/dev/ttyUSB10", Kind::Usb, "CP2102 USB to UART", "Silicon Labs"},
        {"/dev/ttyUSB2", Kind::Usb, std::nullopt, "FTDI"},
        {"/dev/ttyS0", Kind::Pci, std::nullopt, std::nullopt},
        {"/dev/ttyACM0", Kind::Usb, std::nullopt, std::nullopt},
        {"/dev/rfcomm0", Kind::Bluetooth, std::nullopt, std::nullopt},
        {"/dev/ttyS", Kind::Other, std::nullopt, std::nullopt},
        {"/dev/ttyS99999999999", Kind::Other, std::nullopt, std::nullopt},
        {"/dev/ttyS1", Kind::Other, std::nullopt, std::nullopt},
    };
    std::vector<PortInfo> expected{
        {"/dev/rfcomm0", "Bluetooth"},
        {"/dev/ttyACM0", std::nullopt},
        {"/dev/ttyS0", std::nullopt},
        {"/dev/ttyS", std::nullopt},            // no digits: number 0, enumeration order kept
        {"/dev/ttyS99999999999", std::nullopt}, // beyond u32: number 0
        {"/dev/ttyS1", std::nullopt},
        {"/dev/ttyUSB2", "FTDI"},
        {"/dev/ttyUSB10", "CP2102 USB to UART"},
    };
    EXPECT_EQ(ports_from(found), expected);
    EXPECT_EQ(natural_key("/dev/ttyS10"), (std::pair<std::string_view, std::uint32_t>("/dev/ttyS", 10)));
    EXPECT_EQ(natural_key("/dev/tty\xd9\xa3"), (std::pair<std::string_view, std::uint32_t>("/dev/tty\xd9\xa3", 0)));
    EXPECT_EQ(ports_json({{"/dev/ttyUSB0", "Dongle"}, {"/dev/ttyS0", std::nullopt}}),
              R"([{"name":"/dev/ttyUSB0","description":"Dongle"},{"name":"/dev/ttyS0","description":null}])");
}

// One serial line on a socat pair, with the far end opened by the test.
struct Line {
    std::unique_ptr<test::SocatPair> pair;
    std::unique_ptr<SerialSession> session;
    std::optional<runtime::Receiver<events::SessionEvent>> rx;
    UniqueFd peer;
    std::string output;
    std::vector<std::vector<Part>> closed;

    void drain() {
        for (;;) {
            auto p = rx->try_pop();
            if (p.status != runtime::Wait::Item) return;
            if (auto* o = std::get_if<events::Output>(&*p.item)) output += o->bytes;
            if (auto* c = std::get_if<events::Closed>(&*p.item)) closed.push_back(c->parts);
        }
    }
    bool ended() {
        return wait_for([&] {
            drain();
            return rx->try_pop().status == runtime::Wait::Closed;
        });
    }
    // What arrives at the far end within the limit, until `want` bytes.
    std::string peer_read(std::size_t want, std::chrono::milliseconds limit = 5s) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{peer.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(peer.get(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

Line open_line(const SerialOptions& options) {
    Line line;
    std::string why;
    line.pair = test::SocatPair::start(&why);
    EXPECT_TRUE(line.pair) << why;
    if (!line.pair) return line;
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    line.rx.emplace(std::move(rx));
    auto s = SerialSession::open(line.pair->device(), options, std::move(tx));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().debug());
    if (s.ok()) line.session = std::move(s).take();
    line.peer = UniqueFd(::open(line.pair->peer().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(line.peer.valid());
    return line;
}

struct SettingsRow {
    const char* name;
    SerialOptions options;
    // Words `stty -F -a` must show. A pseudo-terminal always reads back cs8
    // and -parenb whatever was set, and "speed 0" for a speed outside the
    // B-constants; the rest of the settings stays as set.
    std::vector<const char*> stty;
};

TEST(SerialSession, LineSettingsAndBytesBothWays) {
    const SettingsRow rows[] = {
        {"8N1 9600", {9600, 8, Parity::None, 1, FlowControl::None}, {"speed 9600", " cs8", "-parodd", "-cstopb", "-crtscts", "-ixon", "-inpck"}},
        {"7E2 19200", {19200, 7, Parity::Even, 2, FlowControl::None}, {"speed 19200", "-parodd", " cstopb", " inpck", "-crtscts"}},
        {"5O1 hardware flow", {115200, 5, Parity::Odd, 1, FlowControl::Hardware}, {"speed 115200", " parodd", "-cstopb", " inpck", " crtscts"}},
        {"6N1 software flow", {4800, 6, Parity::None, 1, FlowControl::Software}, {"speed 4800", " ixon", " ixoff", "-crtscts", "-inpck"}},
        {"non-standard speed", {250000, 8, Parity::None, 1, FlowControl::None}, {"-cstopb"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Line line = open_line(row.options);
        ASSERT_TRUE(line.session);
        const std::string stty = test::command_output("stty -F " + line.pair->device() + " -a 2>&1");
        for (const char* word : row.stty) EXPECT_NE(stty.find(word), std::string::npos) << word << " in " << stty;

        line.session->write("to-peer\r\n");
        EXPECT_EQ(line.peer_read(9), "to-peer\r\n");
        ASSERT_EQ(::write(line.peer.get(), "from-peer", 9), 9);
        EXPECT_TRUE(wait_for([&] { return line.drain(), line.output == "from-peer"; })) << line.output;

        line.session->close();
        const auto closing = std::chrono::steady_clock::now();
        ASSERT_TRUE(line.ended());
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
        ASSERT_EQ(line.closed.size(), 1u);
        EXPECT_TRUE(line.closed[0].empty());
    }
}

TEST(SerialSession, BreakHoldsTheNextWriteForItsLength) {
    Line line = open_line({});
    ASSERT_TRUE(line.session);
    const auto sent = std::chrono::steady_clock::now();
    line.session->send_break(); // a pseudo-terminal carries no break condition: its length shows in the timing
    line.session->write("after");
    EXPECT_EQ(line.peer_read(5), "after");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kBreakLength);
}

bool thread_named(const std::string& name) {
    return std::ranges::count(test::thread_names(), name) != 0;
}

TEST(SerialSession, PeerHangUpIsTheLostLineOnce) {
    Line line = open_line({});
    ASSERT_TRUE(line.session);
    ASSERT_TRUE(wait_for([] { return thread_named("serial-read"); }));
    line.peer.reset();
    line.pair->stop();
    ASSERT_TRUE(line.ended());
    ASSERT_EQ(line.closed.size(), 1u);
    const auto& parts = line.closed[0];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].code, "serial.lost");
    EXPECT_EQ(parts[0].params.at("port"), line.pair->device());
    EXPECT_EQ(parts[1].kind, Part::Kind::Text);
    // The reader ended instead of spinning on the dead device.
    EXPECT_TRUE(wait_for([] { return !thread_named("serial-read"); }));
}

// A line held back by flow control never empties its output queue. A
// pseudo-terminal always reports an empty queue, so a socket pair stands in
// for such a line: its TIOCOUTQ counts what the far end has not read yet.
TEST(SerialLine, DrainWaitsForTheOutputQueueAndIsLeftOnClose) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd line_end(ends[0]), far_end(ends[1]);
    std::atomic<bool> stop{false};
    auto drain = [&] { return std::async(std::launch::async, [&] { return line::drain(line_end.get(), stop); }); };

    ASSERT_EQ(::write(line_end.get(), "held", 4), 4);
    auto waiting = drain();
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout); // the bytes are still queued
    char buf[4];
    ASSERT_EQ(::read(far_end.get(), buf, sizeof buf), 4);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().ok());

    ASSERT_EQ(::write(line_end.get(), "never", 5), 5);
    auto abandoned = drain();
    EXPECT_EQ(abandoned.wait_for(100ms), std::future_status::timeout);
    stop = true;
    ASSERT_EQ(abandoned.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(abandoned.get().ok());
}

// Descriptors of this process open on `path`.
int descriptors_on(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

TEST(SerialSession, CloseReleasesTheLineWhileItTakesNothing) {
    Line line = open_line({9600, 8, Parity::None, 1, FlowControl::Hardware});
    ASSERT_TRUE(line.session);
    EXPECT_EQ(descriptors_on(line.pair->device()), 2); // the reader's and the writer's
    // Far more than the terminals and socat hold while the far end reads nothing.
    line.session->write(std::string(4 << 20, 'x'));
    line.session->write("queued behind it");
    line.session->close();
    ASSERT_TRUE(line.ended());
    EXPECT_TRUE(wait_for([&] { return descriptors_on(line.pair->device()) == 0; }, 3s));
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    EXPECT_TRUE(SerialSession::open(line.pair->device(), {}, std::move(tx)).ok());
}

// The causes a user can act on, each its own key with the port and nothing
// after it; the rest is the system's text. (Tests run as root: a busy or
// forbidden device opens for root, so the mapping is checked by errno.)
TEST(SerialLine, OpenErrorNamesTheCauseOnce) {
    struct Row {
        const char* name;
        int err;
        const char* code; // null: a text link, no key
        const char* text;
    };
    const Row rows[] = {
        {"no such file", ENOENT, "serial.notFound", nullptr},
        {"no such device", ENODEV, "serial.notFound", nullptr},
        {"no such device or address", ENXIO, "serial.notFound", nullptr},
        {"held by another program", EBUSY, "serial.busy", nullptr},
        {"permission denied", EACCES, "serial.denied", nullptr},
        {"operation not permitted", EPERM, "serial.denied", nullptr},
        {"input/output error", EIO, nullptr, "Input/output error (os error 5)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AnyError e = line::open_error(row.err, "/dev/ttyUSB7");
        EXPECT_EQ(e.cause(), nullptr);
        if (row.code == nullptr) {
            EXPECT_EQ(e.user(), nullptr);
            EXPECT_EQ(e.display(), row.text);
            continue;
        }
        ASSERT_NE(e.user(), nullptr);
        EXPECT_STREQ(e.user()->code(), row.code);
        EXPECT_EQ(e.user()->params(), (UserError::Params{{"port", "/dev/ttyUSB7"}}));
    }
}

TEST(SerialSession, RefusedBeforeAnyEvent) {
    test::TempDir tmp;
    const auto fifo = tmp.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::spit(tmp.path / "file", "x");
    struct Row {
        const char* name;
        std::string port;
        SerialOptions options;
        const char* code;
        // The system's text after the coded part; null when the code says it all.
        const char* cause;
    };
    const Row rows[] = {
        {"baud 0", "/dev/null", {0, 8, Parity::None, 1, FlowControl::None}, "serial.badOptions", nullptr},
        {"4 data bits", "/dev/null", {9600, 4, Parity::None, 1, FlowControl::None}, "serial.badOptions", nullptr},
        {"9 data bits", "/dev/null", {9600, 9, Parity::None, 1, FlowControl::None}, "serial.badOptions", nullptr},
        {"0 stop bits", "/dev/null", {9600, 8, Parity::None, 0, FlowControl::None}, "serial.badOptions", nullptr},
        {"3 stop bits", "/dev/null", {9600, 8, Parity::None, 3, FlowControl::None}, "serial.badOptions", nullptr},
        {"a FIFO", fifo.string(), {}, "serial.open", "not a serial device"},
        {"a regular file", (tmp.path / "file").string(), {}, "serial.open", "not a serial device"},
        {"a character device that is no terminal", "/dev/null", {}, "serial.open", "not a serial device"},
        {"a path through a file", (tmp.path / "file" / "tty").string(), {}, "serial.open", "Not a directory (os error 20)"},
        {"missing device", "/dev/ttyQARN404", {}, "serial.notFound", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
        auto s = SerialSession::open(row.port, row.options, std::move(tx));
        ASSERT_FALSE(s.ok());
        ASSERT_NE(s.error().user(), nullptr);
        EXPECT_STREQ(s.error().user()->code(), row.code);
        if (std::string_view(row.code) != "serial.badOptions") {
            EXPECT_EQ(s.error().user()->params().at("port"), row.port);
        }
        if (row.cause == nullptr) {
            EXPECT_EQ(s.error().cause(), nullptr) << s.error().debug();
        } else {
            ASSERT_NE(s.error().cause(), nullptr);
            EXPECT_EQ(s.error().cause()->display(), row.cause);
            EXPECT_EQ(s.error().cause()->cause(), nullptr) << "said once";
        }
        EXPECT_EQ(rx.try_pop().status, runtime::Wait::Closed);
    }
    EXPECT_EQ(test::slurp(tmp.path / "file"), "x");
}

} // namespace
} // namespace qarn::serial
