// A live remote desktop against the shadow server on its Xvfb display:
// painted colours arrive as frames and screenshots, input reaches the
// display (the pointer as xdotool reads it, keys and buttons in a small X
// client), and a page that takes no frames holds at most one frame.
#include "png_support.hpp"
#include "rdp_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace qarn;
using namespace std::chrono_literals;
using qarn::test::ShadowSecurity;
using qarn::test::ShadowServer;
using qarn::test::inputs_of;
using qarn::test::wait_for;

namespace {

// Changes an X display and watches the results come back through a live session, and sends input
// the other way. Screen changes travel through the event queue onto a Canvas or come back as a PNG
// from screenshot_of; input is observed by an XProbe window and by the output of commands started
// with run. One shadow server serves the whole suite, while each test has its own session, which
// open must create before frames can be read. Painter and probe threads use their own X
// connections, and the event queue is read on the test's thread. The last two tests pass an
// OutputGate to open and differ in whether they acknowledge the frames they take.
std::string run(const std::string& line) {
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

struct Rgb {
    std::uint8_t r, g, b;
};

// The desktop as the frames paint it, like the page's canvas.
struct Canvas {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    void resize(std::uint32_t width, std::uint32_t height) {
        w = width;
        h = height;
        rgba.assign(std::size_t{w} * h * 4, 0);
    }
    // A frame carries just its own rectangle with tightly packed rows, so source and target row
    // lengths differ. On a 1024 wide canvas, row 2 of a frame at (100, 50) lands at byte ((50 + 2)
    // * 1024 + 100) * 4 = 213392.
    void paint(const events::Frame& f) {
        for (std::uint32_t y = 0; y < f.height; ++y)
            std::copy_n(&f.rgba[std::size_t{y} * f.width * 4], std::size_t{f.width} * 4,
                        &rgba[((std::size_t{f.y} + y) * w + f.x) * 4]);
    }
    // Alpha is not compared, and a fresh canvas is all zero, so black counts as present before
    // anything is painted; wait for other colours. An empty canvas gives 0 instead of dividing by
    // zero.
    double share_of(Rgb c) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            n += rgba[i] == c.r && rgba[i + 1] == c.g && rgba[i + 2] == c.b;
        return rgba.empty() ? 0 : static_cast<double>(n) / (rgba.size() / 4);
    }
};

// A window of our own on the server's display that records what reaches it.
class XProbe {
  public:
    // The thread starts in the body, when all members exist. m_thread is declared first, so
    // starting it in an initialiser list would let loop use m_stop and m_mutex before they are
    // constructed. The arguments are captured by value because loop outlives this call.
    XProbe(std::string display, int x, int y, int w, int h) {
        m_thread = std::thread([=, this] { loop(display, x, y, w, h); });
    }
    // loop looks at m_stop after each poll of at most 20 ms, so the join is short, and the members
    // loop uses are destroyed only after it has ended.
    ~XProbe() {
        m_stop = true;
        m_thread.join();
    }
    // Turns true once the window is mapped and the focus request has been processed. Send keys
    // only after that, or they may go elsewhere. It stays false if the display cannot be opened.
    bool ready() const { return m_ready; }
    // Returns a copy, so the caller can search it while the probe's thread goes on recording.
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    bool saw(const std::string& what) const {
        auto s = seen();
        return std::find(s.begin(), s.end(), what) != s.end();
    }

  private:
    void loop(const std::string& name, int x, int y, int w, int h) {
        Display* d = XOpenDisplay(name.c_str());
        if (!d) return;
        Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 0, 0);
        // StructureNotifyMask is what delivers MapNotify; without it the probe would never take
        // the focus or become ready.
        XSelectInput(d, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapRaised(d, win);
        XFlush(d);
        while (!m_stop) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == MapNotify) {
                    // X refuses the focus to a window that is not viewable, so this waits for
                    // MapNotify. XSync then waits until the server has handled the request, before
                    // m_ready lets the test send keys.
                    XSetInputFocus(d, win, RevertToParent, CurrentTime);
                    XSync(d, False);
                    m_ready = true;
                } else if (e.type == KeyPress || e.type == KeyRelease) {
                    char text[8] = {};
                    KeySym sym = 0;
                    // The lookup applies the modifiers held during the event, so the same key is
                    // recorded as "b" alone and "B" with Shift. Only the key symbol is used; one
                    // without a name is recorded as "?".
                    XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
                    const char* symname = XKeysymToString(sym);
                    record(std::string(e.type == KeyPress ? "key+ " : "key- ") + (symname ? symname : "?"));
                } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                    record(std::string(e.type == ButtonPress ? "button+ " : "button- ") +
                           std::to_string(e.xbutton.button));
                }
            }
            // The inner loop has emptied Xlib's own queue by now. That matters because events
            // already read from the socket would not wake this poll. The 20 ms limit keeps m_stop
            // checked on a quiet display.
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        XDestroyWindow(d, win);
        XCloseDisplay(d);
    }
    void record(std::string s) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(s));
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false}, m_ready{false};
    // Guards m_seen, which the probe's thread fills and the test reads; mutable because seen() is
    // const. The two flags are atomic and need no lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

Result<rdp::Screenshot> screenshot_of(rdp::RdpSession& s) {
    // Shared with the callback, so an answer that comes after the 30 s limit still finds a promise
    // to set once this function has returned.
    auto shot = std::make_shared<std::promise<Result<rdp::Screenshot>>>();
    auto future = shot->get_future();
    s.screenshot([shot](Result<rdp::Screenshot> r) { shot->set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) return AnyError::text("no answer within 30 s");
    return future.get();
}

class RdpSessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // release() passes ownership to the static pointer, which TearDownTestSuite deletes. The
        // tests share this display, so the root colour one leaves behind is what the next one
        // starts with.
        s_server = ShadowServer::start(ShadowSecurity::Tls, &why, test::ShadowLook{false, 1024, 768}).release();
        ASSERT_NE(s_server, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // Opens and starts a session; the canvas takes the first DesktopSize.
    void open(std::shared_ptr<runtime::OutputGate> gate = nullptr) {
        auto o = test::open_desktop(test::params_for("127.0.0.1", s_server->port(), ShadowServer::password()), trust,
                                    {}, std::move(gate));
        // A fatal assertion leaves only this helper, not the test that called it; callers wrap
        // open in ASSERT_NO_FATAL_FAILURE so as not to go on without a session.
        ASSERT_TRUE(o.session) << (o.error ? test::chain_text(*o.error) : "");
        session.emplace(std::move(*o.session));
        events.emplace(std::move(o.events));
        session->start();
        // Notices may come before the size, but any other event fails, a frame included, because
        // the canvas has no size to paint it on yet.
        for (;;) {
            auto e = test::next_event(*events);
            ASSERT_TRUE(e) << "no DesktopSize";
            if (auto* s = std::get_if<events::DesktopSize>(&*e)) {
                canvas.resize(s->width, s->height);
                return;
            }
            ASSERT_TRUE(std::holds_alternative<events::Notice>(*e)) << "event " << e->index();
        }
    }
    // Paints frames onto the canvas until `done` holds (or the limit); the
    // bytes of the frames taken are added to `*bytes`.
    bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s,
                      std::uint64_t* bytes = nullptr) {
        // One deadline covers the whole wait, however many events arrive. `done` is asked before
        // each pop, so a condition that already holds takes nothing from the queue. A false result
        // means no item came in time, the queue ended, or a check failed.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            auto p = events->pop_until(deadline);
            if (p.status != runtime::Wait::Item) return false;
            if (auto* f = std::get_if<events::Frame>(&*p.item)) {
                EXPECT_EQ(f->rgba.size(), std::size_t{f->width} * f->height * 4);
                EXPECT_LE(f->x + f->width, canvas.w);
                EXPECT_LE(f->y + f->height, canvas.h);
                for (std::size_t i = 3; i < f->rgba.size(); i += 4)
                    if (f->rgba[i] != 255) {
                        ADD_FAILURE() << "alpha " << int(f->rgba[i]);
                        return false;
                    }
                canvas.paint(*f);
                if (bytes) *bytes += f->rgba.size();
            } else if (auto* c = std::get_if<events::Closed>(&*p.item)) {
                ADD_FAILURE() << "closed: " << parts_json(c->parts);
                return false;
            }
        }
        return true;
    }
    void set_root(const char* colour) {
        // The quotes are needed: unquoted, the shell would take a word such as #2a5c91 as the
        // start of a comment.
        run("xsetroot -display " + s_server->display() + " -solid '" + colour + "'");
    }
    // Frames may still be queued when the session closes, so the rest is read until the queue
    // ends; Closed has to be the very last event. The session object stays in place, so a test can
    // still call it afterwards.
    void close_and_drain() {
        if (!session) return;
        session->close();
        auto rest = test::drain_events(*events);
        ASSERT_FALSE(rest.empty());
        EXPECT_TRUE(std::holds_alternative<events::Closed>(rest.back()));
    }

    static ShadowServer* s_server;
    // Declared before trust, whose initialiser reads dir.path, and so also destroyed after it.
    test::TempDir dir;
    Shared<KnownHosts> trust = make_shared_guarded<KnownHosts>(dir.path / "rdp_trust.json");
    std::optional<rdp::RdpSession> session;
    std::optional<runtime::Receiver<events::SessionEvent>> events;
    Canvas canvas;
};
ShadowServer* RdpSessionTest::s_server = nullptr;

TEST_F(RdpSessionTest, PaintedColoursArriveAsFramesAndScreenshots) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(canvas.w, 1024u);
    EXPECT_EQ(canvas.h, 768u);
    struct Case {
        const char* name;
        Rgb rgb;
    } cases[] = {{"#2a5c91", {0x2a, 0x5c, 0x91}}, {"#f0e000", {0xf0, 0xe0, 0x00}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_root(c.name);
        // The whole root changed: the frames cover the desktop (a few pixels
        // may be the pointer's).
        ASSERT_TRUE(frames_until([&] { return canvas.share_of(c.rgb) > 0.995; }))
            << canvas.share_of(c.rgb) << "\n" << s_server->output();
        auto shot = screenshot_of(*session);
        ASSERT_TRUE(shot.ok()) << test::chain_text(shot.error());
        EXPECT_EQ(shot->width, 1024u);
        EXPECT_EQ(shot->height, 768u);
        EXPECT_EQ(shot->scale, 1.0f);
        auto pic = test::decode_png(shot->png);
        ASSERT_TRUE(pic);
        ASSERT_EQ(pic->width, 1024u);
        std::size_t same = 0;
        // The width of 1024 gives factor 1, so pixels arrive unaveraged and can be compared
        // exactly. Of 786432 pixels more than 782499 must match, which leaves room for 3932
        // others, such as the pointer's.
        for (std::size_t i = 0; i < pic->rgb.size(); i += 3)
            same += pic->rgb[i] == c.rgb.r && pic->rgb[i + 1] == c.rgb.g && pic->rgb[i + 2] == c.rgb.b;
        EXPECT_GT(same, pic->rgb.size() / 3 * 995 / 1000);
    }
    close_and_drain();
    // After the end, a screenshot fails at once and input is dropped.
    auto late = screenshot_of(*session);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "rdp.connectionLost");
    session->input(inputs_of(R"([{"type":"releaseAll"}])"));
    session->close();
}

TEST_F(RdpSessionTest, PointerKeysAndButtonsReachTheDisplay) {
    XProbe probe(s_server->display(), 0, 0, 300, 200);
    ASSERT_TRUE(wait_for([&] { return probe.ready(); }));
    ASSERT_NO_FATAL_FAILURE(open());
    auto pointer = [&] { return run("DISPLAY=" + s_server->display() + " xdotool getmouselocation --shell 2>/dev/null"); };
    // This point lies outside the 300x200 probe, so the position is checked through xdotool alone
    // and the probe records nothing for it.
    session->input(inputs_of(R"([{"type":"mouseMove","x":700,"y":500}])"));
    EXPECT_TRUE(wait_for([&] { return pointer().find("X=700\nY=500\n") != std::string::npos; }))
        << pointer();

    // Into the probe: a click, keys with Shift held, then releaseAll with
    // the left button and Shift still down.
    session->input(inputs_of(R"([{"type":"mouseMove","x":100,"y":80},
        {"type":"mouseButton","button":2,"pressed":true},{"type":"mouseButton","button":2,"pressed":false},
        {"type":"key","scancode":30,"pressed":true},{"type":"key","scancode":30,"pressed":false},
        {"type":"key","scancode":42,"pressed":true},{"type":"key","scancode":48,"pressed":true},
        {"type":"key","scancode":48,"pressed":false},{"type":"mouseButton","button":0,"pressed":true}])"));
    // The left press is the last record sent, so once it and the B are seen, the earlier click and
    // keys are checked without waiting. Button 0 of the input list arrives as X button 1, and
    // button 2 as X button 3.
    EXPECT_TRUE(wait_for([&] { return probe.saw("button+ 1") && probe.saw("key+ B"); }));
    EXPECT_TRUE(probe.saw("button+ 3") && probe.saw("button- 3")) << "right click";
    EXPECT_TRUE(probe.saw("key+ a") && probe.saw("key- a"));
    // Neither may be up yet; this shows that the releases awaited below come from releaseAll.
    EXPECT_FALSE(probe.saw("button- 1"));
    EXPECT_FALSE(probe.saw("key- Shift_L"));
    session->input(inputs_of(R"([{"type":"releaseAll"}])"));
    EXPECT_TRUE(wait_for([&] { return probe.saw("button- 1") && probe.saw("key- Shift_L"); }));

    // Typed text, whichever way the server takes it.
    session->input(inputs_of(R"([{"type":"text","text":"Hi!\n"}])"));
    // The probe keeps everything since it started, but none of these four symbols occurred in the
    // earlier input, so they can only come from this text. The newline has to arrive as Return.
    EXPECT_TRUE(wait_for([&] {
        return probe.saw("key+ H") && probe.saw("key+ i") && probe.saw("key+ exclam") && probe.saw("key+ Return");
    })) << testing::PrintToString(probe.seen());
    EXPECT_EQ(pointer().find("X=100\nY=80\n") != std::string::npos, true) << pointer();
    close_and_drain();
}

// A page that acknowledges every frame as soon as it arrives (before the
// session may even have counted it) keeps getting frames.
TEST_F(RdpSessionTest, APageThatAcknowledgesAtOnceKeepsGettingFrames) {
    auto gate = std::make_shared<runtime::OutputGate>();
    ASSERT_NO_FATAL_FAILURE(open(gate));
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        Display* d = XOpenDisplay(s_server->display().c_str());
        if (!d) return;
        const unsigned long colours[] = {0x800000, 0x008000, 0x000080};
        for (unsigned i = 0; !stop; ++i) {
            // Setting the background paints nothing by itself; XClearWindow is what fills the root
            // with it.
            XSetWindowBackground(d, DefaultRootWindow(d), colours[i % 3]);
            XClearWindow(d, DefaultRootWindow(d));
            XFlush(d);
            std::this_thread::sleep_for(30ms);
        }
        XCloseDisplay(d);
    });
    int frames = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (frames < 20) {
        auto p = events->pop_until(deadline);
        // Leaves the loop instead of asserting, so that the painter is still stopped and joined
        // below; destroying a running std::thread would end the whole program.
        if (p.status != runtime::Wait::Item) break;
        if (auto* f = std::get_if<events::Frame>(&*p.item)) {
            gate->acknowledged(f->rgba.size());
            ++frames;
        }
    }
    stop = true;
    painter.join();
    EXPECT_EQ(frames, 20) << "frames stopped after " << frames << "; outstanding " << gate->outstanding();
    close_and_drain();
}

// The page takes no frames for 5 s while the display keeps changing: the
// session goes on drawing (a screenshot shows the latest colour) but hands
// on at most one frame, plus what fits the gate's room, never a queue.
TEST_F(RdpSessionTest, APageThatTakesNoFramesHoldsAtMostOneFrame) {
    auto gate = std::make_shared<runtime::OutputGate>();
    ASSERT_NO_FATAL_FAILURE(open(gate));
    // One whole desktop: 1024 * 768 * 4 = 3145728 bytes.
    const std::uint64_t full = std::uint64_t{canvas.w} * canvas.h * 4;

    std::atomic<bool> stop{false};
    // While it is -1 the painter alternates between the first two colours only. Blue, the third,
    // appears just while hold is 2, so seeing it proves that an image is recent.
    std::atomic<int> hold{-1}; // >= 0: paint this colour and pause
    const unsigned long colours[] = {0xC00000, 0x00C000, 0x0000C0};
    std::thread painter([&] {
        Display* d = XOpenDisplay(s_server->display().c_str());
        if (!d) return;
        Window root = DefaultRootWindow(d);
        for (unsigned i = 0; !stop; ++i) {
            int h = hold.load();
            XSetWindowBackground(d, root, h >= 0 ? colours[h] : colours[i % 2]);
            XClearWindow(d, root);
            XFlush(d);
            std::this_thread::sleep_for(30ms);
        }
        XCloseDisplay(d);
    });

    std::uint64_t taken = 0;
    auto began = std::chrono::steady_clock::now();
    // The condition never holds, so this takes frames for the full 2.5 s and acknowledges none;
    // the false result is expected.
    frames_until([] { return false; }, 2500ms, &taken);
    hold = 2;
    // Leaves time for the painter, which reads hold about every 30 ms, to turn the display blue
    // and for the session to draw it.
    std::this_thread::sleep_for(700ms);
    auto shot = screenshot_of(*session);
    // Back to changing colours for what is left of the 5 s, so that the session would have more to
    // send if the gate let it.
    hold = -1;
    frames_until([] { return false; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(5s - (std::chrono::steady_clock::now() - began)),
                 &taken);

    ASSERT_TRUE(shot.ok()) << test::chain_text(shot.error());
    auto pic = test::decode_png(shot->png);
    ASSERT_TRUE(pic);
    std::size_t blue = 0;
    // Blue at 0xC0 with no red is enough to tell the held colour apart: the other two both have a
    // blue of 0.
    for (std::size_t i = 0; i < pic->rgb.size(); i += 3) blue += pic->rgb[i + 2] == 0xC0 && pic->rgb[i] == 0;
    EXPECT_GT(blue, pic->rgb.size() / 3 / 2) << "the desktop image kept up while the page did not";
    // Without this, a session that sent nothing at all would pass the upper limit below.
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, full + gate->marks().high) << "frames handed on while the page took none";
    // Nothing was acknowledged, so the gate must count exactly the bytes taken here; a larger
    // count would mean frames still waiting in the queue.
    EXPECT_EQ(gate->outstanding(), taken);

    // The page catches up: the next frame shows the display as it is now.
    hold = 2;
    // The display turns blue before the gate is opened, so the update that follows can show the
    // current colour rather than an older one.
    std::this_thread::sleep_for(300ms);
    // Acknowledges everything at once. frames_until acknowledges nothing, so the canvas has to
    // turn blue with what the gate lets through after this single call.
    gate->acknowledged(gate->outstanding());
    EXPECT_TRUE(frames_until([&] { return canvas.share_of({0, 0, 0xC0}) > 0.99; }, 20s, &taken))
        << canvas.share_of({0, 0, 0xC0});
    stop = true;
    painter.join();
    close_and_drain();
}

} // namespace
