// One remote desktop's FreeRDP instance and everything that runs on its
// thread: the connection sequence with its callbacks, and the session loop
// that turns screen updates into frames. Internal to rdp/; only the desktop
// thread touches an instance.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "known_hosts/known_hosts.hpp"
#include "rdp/clipboard.hpp"
#include "rdp/input.hpp"
#include "rdp/params.hpp"
#include "rdp/session.hpp"
#include "rdp/socket.hpp"
#include "rdp/watchdog.hpp"
#include "runtime/guarded.hpp"
#include "runtime/queue.hpp"

#include <atomic>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

struct rdp_freerdp;                  // freerdp
struct _cliprdr_client_context;      // CliprdrClientContext
struct _disp_client_context;         // DispClientContext

namespace qarn::rdp::detail {

// Stages of the sequence that FreeRDP runs, for the failure keys and the
// watchdog. Before the certificate has been checked a failure belongs to
// the negotiation (or the TLS handshake); after it, to the finalisation.
enum Stage : int { Negotiate = 1, Finalise = 2 };

// An inclusive rectangle of the desktop image.
struct Dirty {
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
};

// The largest desktop side, as the display-control requests ask at most:
// a server announcing more fails the session rather than making an image
// of up to 17 GB.
inline constexpr std::uint32_t kMaxDesktopSide = 8192;

// The bounding box of both.
Dirty merge(const Dirty& a, const Dirty& b);
// The display-control limits: an even width, each side within 200..8192.
std::pair<std::uint16_t, std::uint16_t> monitor_size(std::uint16_t width, std::uint16_t height);
// The rectangle clamped into a width x height image (both above 0), its
// right and bottom edges at least its left and top.
Dirty clamp_into(Dirty rect, std::uint32_t width, std::uint32_t height);
// The bytes of the rectangle's pixels as RGBA.
std::size_t rgba_size(const Dirty& rect);
// The rectangle clamped into a width x height RGBA image with `stride`
// bytes per row, copied row by row with alpha forced to 255. Nothing when
// the image is empty.
std::optional<events::Frame> cut_frame(const std::uint8_t* image, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride, Dirty rect);

class Desktop {
  public:
    Desktop(RdpParams params, Shared<KnownHosts> trust, runtime::Sender<events::SessionEvent> events,
            StageLimits limits, std::shared_ptr<runtime::OutputGate> gate);
    ~Desktop(); // disconnects and frees the instance
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Runs FreeRDP's connection sequence on the connected socket. Blocks.
    // The password is wiped from FreeRDP's settings and from the parameters
    // when it returns, whatever the outcome.
    Result<void> open(Connected tcp);
    // Waits for Start (or the end), then runs the session until it ends;
    // returns the parts Closed carries (empty after a clean end). Blocks.
    std::vector<Part> run(runtime::Receiver<Command> commands);

    // FreeRDP callbacks (on this thread, inside open() or run(), unless noted).
    int verify_certificate(const char* pem, std::size_t length);
    bool pre_connect();
    bool post_connect();
    void post_disconnect();
    bool end_paint();
    bool desktop_resize();
    // The server's deactivation-reactivation has finished.
    void reactivated();
    // FreeRDP's connection state moved on (CONNECTION_STATE_*).
    void state_changed(int state);
    // A channel's interface is up or gone (display control: on the dynamic
    // channels' thread).
    void channel_connected(const char* name, void* iface);
    void channel_disconnected(const char* name);
    // From the clipboard channel's callbacks: queued for the loop.
    void queue_clip(ClipEvent event);
    // Our request for the server's text: opened before it is sent; the
    // first answer takes it (true), and only that answer is decoded.
    void open_paste() { m_paste_open.store(true); }
    bool take_paste_answer() { return m_paste_open.exchange(false); }
    // One chunk of a static channel from the server (FreeRDP's
    // ReceiveChannelData, on this thread): whether it goes on to the
    // channel. The clipboard's must pass its ChunkGate.
    bool channel_chunk(std::uint16_t id, const std::uint8_t* data, std::size_t size, std::uint32_t flags,
                       std::size_t total);
    bool clip_initialised() const { return m_clip_initialised; }
    void set_clip_initialised() { m_clip_initialised = true; }
    _cliprdr_client_context* cliprdr() const { return m_cliprdr; }
    // The server's display-control capabilities arrived (on the dynamic
    // channels' thread): layouts may go out; the loop sends a waiting one.
    void display_control_ready() {
        m_disp_ready.store(true);
        wake();
    }

  private:
    bool create_instance();
    void put_wire_names();
    void refuse_reconnect();
    // A failure of ours when the size is no desktop this program shows.
    std::optional<AnyError> size_refused(std::uint32_t width, std::uint32_t height) const;
    void flush_dirty();
    void send_size();
    std::optional<AnyError> ended_by_server();
    // One command; an error ends the session.
    std::optional<AnyError> command(Command c);
    std::optional<AnyError> apply_input(const std::vector<RdpInput>& inputs);
    void request_resize(std::uint16_t width, std::uint16_t height);
    void send_pending_resize();
    void take_screenshot(ScreenshotSlot& slot);
    void clipboard_text(std::string text);
    void clipboard_events();
    void wake();

    RdpParams m_params;
    Shared<KnownHosts> m_trust;
    runtime::Sender<events::SessionEvent> m_events;
    StageLimits m_limits;
    rdp_freerdp* m_instance = nullptr;
    bool m_context = false;
    bool m_connected = false;
    bool m_gdi = false;
    bool m_started = false;
    Stage m_stage = Negotiate;
    std::unique_ptr<Watchdog> m_watchdog;
    std::optional<AnyError> m_failure; // a failure of our own inside a callback
    std::optional<SocketLease> m_lease; // the socket's number, until the instance is freed
    // The names FreeRDP puts on the wire, set once the connection starts
    // (put_wire_names): the user name (held back from the connection
    // request), the TLS server name (none for an address).
    std::string m_username;
    std::optional<std::string> m_sni;
    char* m_pipe_host = nullptr; // "|", which FreeRDP's negotiation keeps pointing at
    bool m_negotiating = false;  // the first connection started
    bool m_auto_logon = false;   // as the configuration asked, restored after FreeRDP's own choice
    bool m_reconnect_refused = false;
    bool m_was_active = false;
    bool m_reactivating = false;
    std::optional<Dirty> m_dirty;
    std::shared_ptr<runtime::OutputGate> m_gate;
    std::shared_ptr<void> m_wake; // a WinPR event, set by the queue, the gate and channel callbacks
    InputState m_input;
    ClipboardState m_clipboard;
    ClipboardOutbox m_clip_out; // the server's text, waiting for the page's room
    _cliprdr_client_context* m_cliprdr = nullptr;
    std::atomic<bool> m_clip_initialised{false};
    Guarded<ClipQueue> m_clip_events;
    std::atomic<bool> m_clip_dropped{false};         // warned of a full queue
    std::atomic<bool> m_clip_oversize_warned{false}; // warned of a message over the cap
    std::atomic<bool> m_paste_open{false};
    // The clipboard's messages are a header and at most kClipboardLimit bytes.
    ChunkGate m_clip_chunks{kClipboardLimit + 8};
    std::atomic<_disp_client_context*> m_disp{nullptr};
    std::atomic<bool> m_disp_ready{false};
    // The last size asked while display control was not ready (loop thread).
    std::optional<std::pair<std::uint16_t, std::uint16_t>> m_pending_resize;
};

} // namespace qarn::rdp::detail
