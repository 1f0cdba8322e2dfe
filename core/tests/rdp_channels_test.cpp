// The clipboard and display-control channels against the RDP test server
// (tests/tools/rdp_test_server.cpp): text both ways with the line-break
// conversions, and desktop sizes that go out only once the server's
// display-control capabilities have arrived (one asked before goes out
// when they do).
#include "rdp/clipboard.hpp"
#include "rdp/test_server.hpp"
#include "rdp_support.hpp"
#include "runtime/log.hpp"

#include <fstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QARN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QARN_TEST_ASAN 1
#endif
#endif
#ifdef QARN_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

using namespace qarn;
using namespace std::chrono_literals;

namespace {

class RdpChannelsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("QARN_RDP_TEST_LOG")) log::install(log::Filter::parse("warn"), log::Color::Never);
        std::string why;
        server = test::RdpTestServer::start(&why);
        ASSERT_NE(server, nullptr) << why;
    }
    // Connects; `before_start` runs between the connection and the start.
    void open(const std::function<void(rdp::RdpSession&)>& before_start = nullptr,
              std::shared_ptr<runtime::OutputGate> gate = nullptr) {
        auto o = test::open_desktop(test::params_for("127.0.0.1", server->port(), "any"), trust, {}, std::move(gate));
        ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
        session.emplace(std::move(*o.session));
        events.emplace(std::move(o.events));
        if (before_start) before_start(*session);
        session->start();
        auto size = next_size();
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 1024);
        EXPECT_EQ(size->height, 768);
    }
    // The next DesktopSize or Clipboard event, skipping frames and notices.
    template <class E> std::optional<E> next_of(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto p = events->pop_until(deadline);
            if (p.status != runtime::Wait::Item) return std::nullopt;
            if (auto* e = std::get_if<E>(&*p.item)) return *e;
            if (auto* c = std::get_if<events::Closed>(&*p.item)) {
                ADD_FAILURE() << "closed: " << parts_json(c->parts);
                return std::nullopt;
            }
        }
    }
    std::optional<events::DesktopSize> next_size() { return next_of<events::DesktopSize>(); }
    // Every command queued so far has been handled once a screenshot is answered.
    void barrier() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        session->screenshot([done](Result<rdp::Screenshot>) { done->set_value(); });
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    }
    // Waits (up to 20 s) until `prefix` has been seen at least n times.
    bool wait_count(const std::string& prefix, std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (count(prefix) < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return count(prefix) >= n;
    }
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : server->lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    void TearDown() override {
        if (!session) return;
        session->close();
        auto rest = test::drain_events(*events);
        ASSERT_FALSE(rest.empty());
        auto* closed = std::get_if<events::Closed>(&rest.back());
        ASSERT_NE(closed, nullptr);
        EXPECT_TRUE(closed->parts.empty()) << parts_json(closed->parts);
    }

    std::unique_ptr<test::RdpTestServer> server;
    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");
    std::optional<rdp::RdpSession> session;
    std::optional<runtime::Receiver<events::SessionEvent>> events;
};

// The test server, like xrdp, follows a layout only from a client build
// above 419: the size comes back because the client sends FreeRDP's.
TEST_F(RdpChannelsTest, ASizeAskedBeforeTheCapabilitiesGoesOutWhenTheyArriveAndTheServersSizeFollows) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(server->wait_line("activated 1024 768"));
    session->resize(1200, 700);
    session->resize(1281, 800); // the last asked wins; an odd width is rounded down
    barrier();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("layout"), 0u) << "sent before the capabilities";

    server->send("caps");
    ASSERT_TRUE(server->wait_line("disp caps sent"));
    auto layout = server->wait_line("layout");
    ASSERT_TRUE(layout) << "the size asked before the capabilities never went out";
    EXPECT_EQ(*layout, "layout 1280 800 0 1");
    auto size = next_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1280);
    EXPECT_EQ(size->height, 800);
    barrier();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("layout"), 1u) << "the waiting size went out more than once";
    EXPECT_EQ(count("layout ignored"), 0u);

    struct Row {
        std::uint16_t w, h;
        const char* layout; // nullptr: nothing is sent
        std::uint16_t now_w, now_h;
    } rows[] = {
        {1280, 800, nullptr, 1280, 800},
        {1281, 800, nullptr, 1280, 800},
        {800, 1280, "layout 800 1280 90 1", 800, 1280},
        {0, 0, "layout 200 200 0 1", 200, 200},
        {9000, 9000, "layout 8192 8192 0 1", 8192, 8192},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        std::size_t before = count("layout");
        session->resize(r.w, r.h);
        if (!r.layout) {
            barrier();
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(count("layout"), before);
            continue;
        }
        ASSERT_TRUE(wait_count("layout", before + 1));
        auto lines = server->lines();
        ASSERT_GT(lines.size(), 0u);
        std::string last;
        for (const auto& l : lines)
            if (l.rfind("layout", 0) == 0) last = l;
        EXPECT_EQ(last, r.layout);
        auto s = next_size();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->width, r.now_w);
        EXPECT_EQ(s->height, r.now_h);
    }
}

TEST_F(RdpChannelsTest, AReactivationAtTheSameSizeStillTellsTheSize) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(server->wait_line("activated 1024 768"));
    server->send("reactivate");
    std::size_t at = 0;
    ASSERT_TRUE(server->wait_line("activated 1024 768", 2, 20s, &at)) << testing::PrintToString(server->lines());
    auto size = next_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1024);
    EXPECT_EQ(size->height, 768);
    // The session goes on: commands are still answered.
    barrier();
}

TEST_F(RdpChannelsTest, TextTravelsBothWaysWithItsLineBreaks) {
    // Offered before the server's Monitor Ready: it goes in the first list.
    ASSERT_NO_FATAL_FAILURE(open([](rdp::RdpSession& s) { s.set_clipboard("early\n\u20ac"); }));
    ASSERT_TRUE(server->wait_line("clip list 13")) << testing::PrintToString(server->lines());
    auto lines = server->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "clip caps 2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "clip temp .cliprdr"), lines.end());

    // A paste on the server's side gets our text with CR LF.
    server->send("paste");
    auto data = server->wait_line("clip data");
    ASSERT_TRUE(data) << testing::PrintToString(server->lines());
    EXPECT_EQ(*data, "clip data ok " + test::utf16le_hex(u"early\r\n\u20ac") + "0000");

    // A copy on the server's side reaches the page with LF.
    server->send("copy " + test::utf16le_hex(std::u16string(u"x\r\ny \u00fc\U0001F600") + u'\0'));
    auto text = next_of<events::Clipboard>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "x\ny \u00fc\U0001F600");
    // The server's line may come after the text reached us.
    EXPECT_TRUE(server->wait_line("clip request 13"));
    EXPECT_EQ(count("clip request 13"), 1u);

    // The text that came from the server is not offered back; a different one is.
    std::size_t lists = count("clip list");
    session->set_clipboard("x\ny \u00fc\U0001F600");
    barrier();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count("clip list"), lists);
    session->set_clipboard("x\r\ny \u00fc\U0001F600");
    ASSERT_TRUE(wait_count("clip list", lists + 1));
    EXPECT_EQ(count("clip list"), lists + 1);
    EXPECT_EQ(server->lines().back().rfind("clip list 13", 0), 0u) << server->lines().back();

    // A copy of files only is not asked for.
    server->send("copyfiles");
    barrier();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("clip request"), 1u);
}

// Text the server sends unasked is dropped unread, and so is an answer
// over the limit (before FreeRDP gathers it); the clipboard goes on.
TEST_F(RdpChannelsTest, OnlyTheAnswerToOurRequestWithinTheLimitReachesThePage) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(server->wait_line("clip list")) << testing::PrintToString(server->lines());
    server->send("push " + test::utf16le_hex(std::u16string(u"pushed") + u'\0'));
    server->send("copybig " + std::to_string(rdp::kClipboardLimit / 2));
    ASSERT_TRUE(server->wait_line("clip answered")) << testing::PrintToString(server->lines());
    server->send("copy " + test::utf16le_hex(std::u16string(u"after") + u'\0'));
    auto text = next_of<events::Clipboard>(60s);
    ASSERT_TRUE(text) << testing::PrintToString(server->lines());
    EXPECT_EQ(text->text, "after");
    EXPECT_TRUE(wait_count("clip request 13", 2));
    EXPECT_EQ(count("clip request 13"), 2u);
}

// What the process holds: its resident memory, or under AddressSanitizer
// (which keeps freed blocks in quarantine, a few hundred MB of them) the
// heap in use, FreeRDP's allocations included.
std::size_t resident_bytes() {
#ifdef QARN_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// A server that copies 2 MB again and again while the page takes nothing:
// what goes out stays within the page's flow control, only the newest text
// waits, and the process's memory stays put; once the page takes what it
// has, the last copy follows.
TEST_F(RdpChannelsTest, CopiesFloodingAPageThatReadsNothingHoldOnlyTheNewest) {
    auto gate = std::make_shared<runtime::OutputGate>();
    ASSERT_NO_FATAL_FAILURE(open(nullptr, gate));
    ASSERT_TRUE(server->wait_line("clip list")) << testing::PrintToString(server->lines());
    constexpr std::size_t kLetters = 1'000'000; // 2 MB as UTF-16
    // One copy taken and acknowledged first, so the buffers of one transfer
    // count in the start.
    server->send("copybig " + std::to_string(kLetters));
    auto warm = next_of<events::Clipboard>(60s);
    ASSERT_TRUE(warm);
    gate->acknowledged(warm->text.size());
    const std::size_t start = resident_bytes();

    // Each copy is asked for and answered before the next, so every one of
    // them reaches the client.
    constexpr int kCopies = 200;
    const std::size_t answered = count("clip answered");
    for (int i = 1; i <= kCopies; ++i) {
        server->send("copybig " + std::to_string(kLetters + i));
        ASSERT_TRUE(wait_count("clip answered", answered + i)) << "copy " << i;
    }
    barrier();
    EXPECT_LT(resident_bytes(), start + 16 * 1024 * 1024) << "from " << start;

    // What reached the page meanwhile: within the gate's high mark.
    std::vector<std::size_t> taken;
    for (auto p = events->try_pop(); p.status == runtime::Wait::Item; p = events->try_pop())
        if (auto* c = std::get_if<events::Clipboard>(&*p.item)) taken.push_back(c->text.size());
    ASSERT_FALSE(taken.empty());
    std::size_t bytes = 0;
    for (std::size_t n : taken) bytes += n;
    EXPECT_LE(bytes, gate->marks().high + kLetters) << testing::PrintToString(taken);
    EXPECT_EQ(taken.front(), kLetters + 1);
    // The page reads again: the newest copy comes (the client may still
    // have been taking the last answers), and nothing after it.
    gate->acknowledged(bytes);
    std::optional<events::Clipboard> last;
    while ((last = next_of<events::Clipboard>(20s)) && last->text.size() != kLetters + kCopies)
        gate->acknowledged(last->text.size());
    ASSERT_TRUE(last);
    EXPECT_FALSE(next_of<events::Clipboard>(500ms));
}

} // namespace
