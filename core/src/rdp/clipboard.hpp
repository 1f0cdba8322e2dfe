// The text clipboard of a remote desktop: Unicode text (format 13) both
// ways over the clipboard channel, nothing else.
//
// ClipChannel is what the desktop's clipboard channel can do (FreeRDP's
// cliprdr client behind it, desktop_channels.cpp); ClipboardState decides
// what to send. The channel's callbacks only queue ClipEvents (in a
// ClipQueue), which the desktop's thread hands to ClipboardState::handle
// between two waits. Everything here but the queue runs on the desktop's
// thread.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "runtime/output_gate.hpp"
#include "runtime/queue.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn::rdp {

constexpr std::uint32_t kUnicodeText = 13;
constexpr std::size_t kClipboardLimit = 4 * 1024 * 1024; // bytes, either direction
// How long our request for the server's text may go unanswered before a
// later copy on the server's side asks again.
constexpr std::chrono::seconds kPasteAnswerLimit{30};

namespace clip {
struct RequestFormatList {}; // the server is ready for our first format list
struct Ready {};             // the server answered our first format list
struct RemoteCopy {};        // the server's new format list holds Unicode text
struct FormatDataRequest {
    std::uint32_t format = 0;
};
// The answer to our request for the server's text: RemoteText, or
// PasteFailed when it carried no text we take.
struct RemoteText {
    std::string text; // decoded, as the server sent it
};
struct PasteFailed {};
} // namespace clip
using ClipEvent = std::variant<clip::RequestFormatList, clip::Ready, clip::RemoteCopy, clip::FormatDataRequest,
                               clip::RemoteText, clip::PasteFailed>;

// The events between the channel's callbacks and the desktop's thread, as
// many as the server chooses to cause: a remote copy already waiting is not
// queued again, and past kClipQueueLimit waiting events the rest are
// dropped. The answer to our own request is always queued: there is at
// most one open (the desktop lets only that answer through). Not locked:
// the desktop keeps it behind its lock.
class ClipQueue {
  public:
    static constexpr std::size_t kClipQueueLimit = 32;
    enum class Pushed { Queued, Merged, Dropped };
    Pushed push(ClipEvent event);
    std::optional<ClipEvent> pop();

  private:
    std::deque<ClipEvent> m_events;
};

// Checks a static channel's chunks against a cap on the whole message
// before FreeRDP sees them: the channel's plugin allocates the length a
// first chunk announces and appends whatever follows. A message announced
// over the cap, chunks past the announced length and chunks of no
// announced message are held back, up to the next first chunk. Flags as
// on the wire (CHANNEL_PDU_HEADER).
class ChunkGate {
  public:
    static constexpr std::uint32_t kFirst = 0x01, kLast = 0x02;
    explicit ChunkGate(std::size_t limit) : m_limit(limit) {}
    // Whether the chunk may go on to the channel.
    bool pass(std::uint32_t flags, std::size_t size, std::size_t total);

  private:
    std::size_t m_limit;
    bool m_open = false; // inside a message that passes
    std::size_t m_total = 0, m_seen = 0;
};

// The server's clipboard text on its way to the page, under the page's
// flow control: at most one text waits (a newer one replaces it), and it
// goes out when nothing is outstanding at the gate or when it fits the
// gate's room. It counts at the gate in its UTF-8 bytes, which the page
// acknowledges once it has taken the text. Without a gate it goes out at
// once. So a server that copies without end holds at most the text sent
// and one waiting, never a queue of them. Desktop's thread only.
class ClipboardOutbox {
  public:
    void put(std::string text) { m_waiting = std::move(text); }
    // Sends the waiting text when the gate lets it; whether one still waits.
    bool flush(runtime::OutputGate* gate, const runtime::Sender<events::SessionEvent>& events);
    bool waiting() const { return m_waiting.has_value(); }

  private:
    std::optional<std::string> m_waiting;
};

class ClipChannel {
  public:
    virtual ~ClipChannel() = default;
    // Whether the server has answered our first format list.
    virtual bool initialised() const = 0;
    // Sends our format list (Unicode text alone, or empty); while not
    // initialised, our capabilities and temporary folder go first.
    virtual Result<void> copy(bool offer_text) = 0;
    // Asks the server for its Unicode text.
    virtual Result<void> paste() = 0;
    // Answers the server's data request: the bytes, or a failed response.
    virtual Result<void> reply(const std::optional<std::vector<std::uint8_t>>& data) = 0;
};

class ClipboardState {
  public:
    using Clock = std::chrono::steady_clock;
    // A local text to offer (the page's clipboard); dropped when empty, over
    // the limit, or equal to what is offered or what last came from the server.
    Result<void> set_local(std::string text, ClipChannel& channel);
    // One event at `now`; a text from the server goes to `out`. Our
    // requests for the server's text go one at a time: a copy on the
    // server's side while one is open is asked for once that one is
    // answered, or at once after kPasteAnswerLimit.
    Result<void> handle(ClipEvent event, ClipChannel& channel, ClipboardOutbox& out, Clock::time_point now);

    const std::optional<std::string>& local() const { return m_local; }

  private:
    Result<void> announce(ClipChannel& channel);
    Result<void> paste(ClipChannel& channel, Clock::time_point now);
    Result<void> answered(ClipChannel& channel, Clock::time_point now);

    std::optional<std::string> m_local;
    std::optional<std::string> m_last_remote;
    bool m_pending_announce = false;
    std::optional<Clock::time_point> m_paste_since; // our request is open
    bool m_paste_again = false;                      // a newer copy waits for it
};

// Every line break as CR LF, in UTF-16LE with a terminating NUL.
std::vector<std::uint8_t> text_for_server(std::string_view utf8);
// UTF-16LE up to the first NUL as UTF-8; nullopt when it is no valid UTF-16.
std::optional<std::string> text_from_server(const std::uint8_t* data, std::size_t size);
// CR LF as LF.
std::string lf_line_breaks(std::string_view text);

} // namespace qarn::rdp
