// The clipboard's decisions: what goes to the server and when, the line
// break conversions both ways, and the limits. The channel here records
// the calls ClipboardState makes (the real channel is exercised against the
// test server in rdp_channels_test.cpp).
#include "rdp/clipboard.hpp"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::rdp;
using namespace std::string_view_literals;

namespace {

// Each call becomes one short string, so a test can compare the whole sequence of calls in order.
// Every call succeeds, so no test using it meets an error from the channel.
struct Recorder final : ClipChannel {
    // Nothing in the recorder turns this on. A test sets it itself, before it handles clip::Ready
    // or when it wants the channel up from the start.
    bool ready = false;
    std::vector<std::string> calls;
    std::optional<std::vector<std::uint8_t>> last_reply;
    bool initialised() const override { return ready; }
    Result<void> copy(bool offer) override {
        // The prefix marks a list sent while the channel was not ready: an offer then gives
        // "caps+temp+list[13]", and an empty list on a ready channel gives "list[]".
        calls.push_back(std::string(ready ? "" : "caps+temp+") + (offer ? "list[13]" : "list[]"));
        return qarn::ok();
    }
    Result<void> paste() override {
        calls.push_back("request 13");
        return qarn::ok();
    }
    Result<void> reply(const std::optional<std::vector<std::uint8_t>>& data) override {
        calls.push_back(data ? "reply ok" : "reply failed");
        // Empty both before any reply and after a failed one, so tests of a refusal look at
        // `calls` instead.
        last_reply = data;
        return qarn::ok();
    }
};

std::vector<std::uint8_t> utf16(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

class ClipboardTest : public ::testing::Test {
  protected:
    Recorder ch;
    ClipboardState state;
    std::pair<runtime::Sender<events::SessionEvent>, runtime::Receiver<events::SessionEvent>> q =
        runtime::make_queue<events::SessionEvent>();
    ClipboardOutbox out;
    // Stands still unless a test moves it, so a request can become overdue without any sleeping.
    ClipboardState::Clock::time_point now{};
    // Runs one event and then flushes the outbox without a gate, so a text for the page is in the
    // queue when this returns. Holding texts back is tested apart, in ClipboardOutboxTest.
    void handle(ClipEvent e) {
        ASSERT_TRUE(state.handle(std::move(e), ch, out, now).ok());
        out.flush(nullptr, q.first);
    }
    void set(std::string t) { ASSERT_TRUE(state.set_local(std::move(t), ch).ok()); }
    // Takes what is queued without waiting, so a second call returns only newer texts. An event of
    // another type makes std::get throw and fails the test.
    std::vector<std::string> texts_to_page() {
        std::vector<std::string> out;
        for (;;) {
            auto p = q.second.try_pop();
            if (p.status != runtime::Wait::Item) return out;
            out.push_back(std::get<events::Clipboard>(*p.item).text);
        }
    }
};

TEST_F(ClipboardTest, ATextBeforeMonitorReadyGoesInTheFirstFormatList) {
    set("early");
    EXPECT_TRUE(ch.calls.empty());
    handle(clip::RequestFormatList{});
    EXPECT_EQ(ch.calls, (std::vector<std::string>{"caps+temp+list[13]"}));
    ch.ready = true;
    handle(clip::Ready{});
    EXPECT_EQ(ch.calls.size(), 1u) << "nothing pending at Ready";
}

TEST_F(ClipboardTest, ATextAfterTheFirstListWaitsForReadyAndTheSameTextGoesOnce) {
    // No text is set yet, so the first list is empty. The two equal texts that follow make no call
    // while the channel is not ready, and Ready then sends a single list for them.
    handle(clip::RequestFormatList{});
    set("between");
    set("between");
    EXPECT_EQ(ch.calls, (std::vector<std::string>{"caps+temp+list[]"}));
    ch.ready = true;
    handle(clip::Ready{});
    set("between");
    EXPECT_EQ(ch.calls, (std::vector<std::string>{"caps+temp+list[]", "list[13]"}));
}

TEST_F(ClipboardTest, LineBreaksBecomeCrLfTowardTheServer) {
    ch.ready = true;
    for (const char* local : {"a\nb", "a\r\nb"}) {
        SCOPED_TRACE(local);
        // A new state for each spelling, so the reply can come only from the text set in this
        // turn.
        ClipboardState fresh;
        ASSERT_TRUE(fresh.set_local(local, ch).ok());
        ASSERT_TRUE(fresh.handle(clip::FormatDataRequest{13}, ch, out, now).ok());
        ASSERT_TRUE(ch.last_reply);
        // Both spellings give the same 10 bytes: 61 00 0D 00 0A 00 62 00 and the terminator 00 00.
        // An existing CR LF does not get a second CR.
        EXPECT_EQ(*ch.last_reply, utf16(u"a\r\nb\0"sv));
    }
    // A CR without LF stays as it is, and U+1F600 becomes the surrogate pair 3D D8 00 DE.
    EXPECT_EQ(text_for_server("x\ry\u00e9\U0001F600"), utf16(u"x\ry\u00e9\U0001F600\0"sv));
}

TEST_F(ClipboardTest, TextFromTheServerReachesThePageAndIsNotOfferedBack) {
    ch.ready = true;
    set("mine");
    handle(clip::RemoteCopy{});
    EXPECT_EQ(ch.calls.back(), "request 13");
    // The text ends at the first zero unit, so "tail" must not reach the page.
    auto bytes = utf16(u"x\r\ny \u00fc\0tail"sv);
    auto text = text_from_server(bytes.data(), bytes.size());
    ASSERT_TRUE(text);
    handle(clip::RemoteText{*text});
    EXPECT_EQ(texts_to_page(), (std::vector<std::string>{"x\ny \u00fc"}));
    std::size_t before = ch.calls.size();
    set("x\ny \u00fc");
    EXPECT_EQ(ch.calls.size(), before) << "the text that came from the server";
    // "mine" was set earlier, but the remote copy took its place, so even a request for the right
    // format is refused.
    handle(clip::FormatDataRequest{13});
    EXPECT_EQ(ch.calls.back(), "reply failed") << "nothing local is offered after a remote copy";
    set("x\r\ny \u00fc");
    EXPECT_EQ(ch.calls.back(), "list[13]") << "differs byte for byte";
}

TEST_F(ClipboardTest, RequestsForOtherFormatsFailAndRemoteCopiesWaitForInitialisation) {
    set("t");
    // The channel is not ready, so the copy makes no request.
    handle(clip::RemoteCopy{});
    EXPECT_TRUE(ch.calls.empty());
    // A text is held here, so it is the format that gets the refusal.
    handle(clip::FormatDataRequest{1});
    EXPECT_EQ(ch.calls.back(), "reply failed");
}

TEST_F(ClipboardTest, LimitsOfTheLocalText) {
    ch.ready = true;
    set("");
    set(std::string(kClipboardLimit + 1, 'a'));
    // The empty text and the one a single byte over the limit are passed over without an error or
    // a call; exactly the limit is still offered.
    EXPECT_TRUE(ch.calls.empty());
    set(std::string(kClipboardLimit, 'a'));
    EXPECT_EQ(ch.calls, (std::vector<std::string>{"list[13]"}));
}

// Our requests for the server's text go one at a time, and only their
// answers reach the page.
TEST_F(ClipboardTest, OneRequestAtATimeAndOnlyItsAnswerIsTaken) {
    using namespace std::chrono_literals;
    struct Step {
        ClipEvent event;
        // Counted from the row's start, not from the step before. A step that leaves it out runs
        // at the start time again, even after a later one.
        std::chrono::seconds after{0}; // since the row began
    };
    // `calls` and `texts` are the complete record expected. In the second row three copies make
    // two requests: the second goes out when "one" arrives and stands for both waiting copies, and
    // "late" then finds no request open. In the overdue row the copy one second short of the limit
    // only waits, the one at the limit asks again, and the answer "x" brings the third request.
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> calls, texts;
    } rows[] = {
        {"an answer nobody asked for", {{clip::RemoteText{"pushed"}}, {clip::PasteFailed{}}}, {}, {}},
        {"copies while one is open wait for its answer",
         {{clip::RemoteCopy{}}, {clip::RemoteCopy{}}, {clip::RemoteCopy{}}, {clip::RemoteText{"one"}},
          {clip::RemoteText{"two"}}, {clip::RemoteText{"late"}}},
         {"request 13", "request 13"},
         {"one", "two"}},
        {"a failed answer closes the request",
         {{clip::RemoteCopy{}}, {clip::PasteFailed{}}, {clip::RemoteText{"late"}}, {clip::RemoteCopy{}}},
         {"request 13", "request 13"},
         {}},
        {"an answer overdue is asked for again",
         {{clip::RemoteCopy{}}, {clip::RemoteCopy{}, kPasteAnswerLimit - 1s}, {clip::RemoteCopy{}, kPasteAnswerLimit},
          {clip::RemoteText{"x"}}},
         {"request 13", "request 13", "request 13"},
         {"x"}},
        {"the overdue request's late answer is followed by one more request",
         {{clip::RemoteCopy{}}, {clip::RemoteCopy{}, kPasteAnswerLimit}, {clip::RemoteText{"old"}},
          {clip::RemoteText{"new"}}, {clip::RemoteText{"new"}}},
         {"request 13", "request 13", "request 13"},
         {"old", "new"}},
        {"the channel starting again closes it",
         {{clip::RemoteCopy{}}, {clip::RequestFormatList{}}, {clip::RemoteText{"stale"}}},
         {"request 13", "list[]"},
         {}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A request left open by one row would let the next row's first answer through.
        state = ClipboardState();
        ch.calls.clear();
        ch.ready = true;
        auto began = now;
        for (auto& step : r.steps) {
            now = began + step.after;
            // The event is moved out of the table, so the rows are not const and can run only
            // once.
            handle(std::move(step.event));
        }
        EXPECT_EQ(ch.calls, r.calls);
        EXPECT_EQ(texts_to_page(), r.texts);
    }
}

TEST(ClipQueueTest, RemoteCopiesMergeAndTheServersFloodIsCut) {
    ClipQueue queue;
    using P = ClipQueue::Pushed;
    EXPECT_EQ(queue.push(clip::RemoteCopy{}), P::Queued);
    EXPECT_EQ(queue.push(clip::RemoteCopy{}), P::Merged) << "one waiting is enough";
    // Starts at 1 because the waiting copy already holds one place.
    for (std::size_t i = 1; i < ClipQueue::kClipQueueLimit; ++i)
        ASSERT_EQ(queue.push(clip::FormatDataRequest{13}), P::Queued) << i;
    EXPECT_EQ(queue.push(clip::FormatDataRequest{13}), P::Dropped);
    EXPECT_EQ(queue.push(clip::Ready{}), P::Dropped);
    // Goes in past the limit: if this answer were lost, the request would stay open and later
    // copies would wait until it was overdue.
    EXPECT_EQ(queue.push(clip::PasteFailed{}), P::Queued) << "the answer to our request always";
    std::size_t n = 0;
    while (auto e = queue.pop()) {
        if (n == 0) {
            EXPECT_TRUE(std::holds_alternative<clip::RemoteCopy>(*e));
        }
        ++n;
    }
    // The full queue plus the PasteFailed; the merged copy and the two dropped events left nothing
    // behind.
    EXPECT_EQ(n, ClipQueue::kClipQueueLimit + 1);
    EXPECT_EQ(queue.push(clip::RemoteCopy{}), P::Queued) << "room again";
}

TEST(ChunkGateTest, MessagesOverTheCapAreHeldBackBeforeTheyAreGathered) {
    // A middle chunk carries neither flag.
    constexpr std::uint32_t F = ChunkGate::kFirst, L = ChunkGate::kLast, M = 0;
    struct Chunk {
        std::uint32_t flags;
        // `size` is this chunk's own length, `total` the length announced for the whole message.
        std::size_t size, total;
        bool passes;
    };
    // The gate decides on both lengths. With a cap of 100, an announced 101 is refused from its
    // first chunk on. A message announced as 50 passes its first 40, but 40 + 20 = 60 is over, and
    // its last chunk is refused too although it is small.
    struct Row {
        const char* name;
        std::vector<Chunk> chunks;
    } rows[] = {
        {"whole at the cap", {{F | L, 100, 100, true}}},
        {"in three at the cap", {{F, 40, 100, true}, {M, 40, 100, true}, {L, 20, 100, true}}},
        {"announced over the cap, up to the next first",
         {{F, 40, 101, false}, {M, 40, 101, false}, {L, 21, 101, false}, {F | L, 10, 10, true}}},
        {"more than announced", {{F, 40, 50, true}, {M, 20, 50, false}, {L, 10, 50, false}}},
        {"no first chunk", {{M, 10, 10, false}, {L, 10, 10, false}}},
        {"after the last", {{F | L, 10, 10, true}, {M, 10, 10, false}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One gate for the whole row, since each verdict depends on the chunks before it.
        ChunkGate gate(100);
        for (std::size_t i = 0; i < r.chunks.size(); ++i) {
            const auto& c = r.chunks[i];
            EXPECT_EQ(gate.pass(c.flags, c.size, c.total), c.passes) << "chunk " << i;
        }
    }
}

TEST(ClipboardTextTest, ServerDataThatIsNoUtf16IsRefused) {
    // No value in `text` means refused, which differs from the empty text that empty data gives.
    // Units are low byte first, so 3D D8 is the high surrogate D83D. A single byte left at the end
    // is ignored.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> text;
    } rows[] = {
        {"lone low surrogate", {0x00, 0xDC, 0x41, 0x00}, std::nullopt},
        {"high surrogate at the end", {0x41, 0x00, 0x3D, 0xD8}, std::nullopt},
        {"high surrogate then letter", {0x3D, 0xD8, 0x41, 0x00}, std::nullopt},
        {"pair", {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}, std::string("\U0001F600")},
        {"no terminator, odd byte", {0x41, 0x00, 0x42}, std::string("A")},
        {"empty", {}, std::string()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(text_from_server(r.bytes.data(), r.bytes.size()), r.text);
    }
}

// The server's texts toward a page that reads nothing: one goes out, the
// newer ones replace each other while they wait for the page's room.
TEST(ClipboardOutboxTest, AtMostOneTextWaitsForThePage) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    // Room for one text of 80 but not for two, as 160 is over 100.
    runtime::OutputGate gate(runtime::GateMarks{100, 50});
    ClipboardOutbox out;
    // C++17 does not let a lambda capture a structured binding by name, so `rx` is bound to a new
    // reference.
    auto sent = [&rx = rx] {
        std::vector<std::string> texts;
        for (auto p = rx.try_pop(); p.status == runtime::Wait::Item; p = rx.try_pop())
            texts.push_back(std::get<events::Clipboard>(*p.item).text);
        return texts;
    };
    // "x" goes out and uses 80; "y" has to wait, and "z" then replaces it.
    for (char c : {'x', 'y', 'z'}) {
        out.put(std::string(80, c));
        out.flush(&gate, tx);
    }
    EXPECT_EQ(sent(), std::vector<std::string>{std::string(80, 'x')});
    // Taking the text from the queue does not make room; only acknowledged() does.
    EXPECT_EQ(gate.outstanding(), 80u);
    EXPECT_TRUE(out.waiting());
    // flush() returns true as long as a text is still waiting.
    EXPECT_TRUE(out.flush(&gate, tx)) << "still no room";
    gate.acknowledged(80);
    EXPECT_FALSE(out.flush(&gate, tx));
    EXPECT_EQ(sent(), std::vector<std::string>{std::string(80, 'z')});
    // A text that fits the room goes out beside one not yet taken.
    out.put("small");
    // 80 for the unacknowledged "z" and 5 for this one make 85, still under 100.
    EXPECT_FALSE(out.flush(&gate, tx));
    EXPECT_EQ(sent(), std::vector<std::string>{"small"});
    EXPECT_EQ(gate.outstanding(), 85u);
    // Without a gate, at once.
    out.put("free");
    EXPECT_FALSE(out.flush(nullptr, tx));
    EXPECT_EQ(sent(), std::vector<std::string>{"free"});
}

} // namespace
