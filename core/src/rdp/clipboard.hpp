// The text clipboard of a remote desktop: Unicode text (format 13) both
// ways over the clipboard channel, nothing else.
//
// ClipChannel is what the desktop's clipboard channel can do (FreeRDP's
// cliprdr client behind it, desktop_clipboard.cpp); ClipboardState decides
// what to send. The channel's callbacks only queue ClipEvents, which the
// desktop's thread hands to ClipboardState::handle between two waits.
// Everything here runs on the desktop's thread.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn::rdp {

constexpr std::uint32_t kUnicodeText = 13;
constexpr std::size_t kClipboardLimit = 4 * 1024 * 1024; // bytes, either direction

namespace clip {
struct RequestFormatList {}; // the server is ready for our first format list
struct Ready {};             // the server answered our first format list
struct RemoteCopy {};        // the server's new format list holds Unicode text
struct FormatDataRequest {
    std::uint32_t format = 0;
};
struct RemoteText {
    std::string text; // decoded, as the server sent it
};
} // namespace clip
using ClipEvent = std::variant<clip::RequestFormatList, clip::Ready, clip::RemoteCopy, clip::FormatDataRequest,
                               clip::RemoteText>;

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
    // A local text to offer (the page's clipboard); dropped when empty, over
    // the limit, or equal to what is offered or what last came from the server.
    Result<void> set_local(std::string text, ClipChannel& channel);
    Result<void> handle(ClipEvent event, ClipChannel& channel, const runtime::Sender<events::SessionEvent>& events);

    const std::optional<std::string>& local() const { return m_local; }

  private:
    Result<void> announce(ClipChannel& channel);

    std::optional<std::string> m_local;
    std::optional<std::string> m_last_remote;
    bool m_pending_announce = false;
};

// Every line break as CR LF, in UTF-16LE with a terminating NUL.
std::vector<std::uint8_t> text_for_server(std::string_view utf8);
// UTF-16LE up to the first NUL as UTF-8; nullopt when it is no valid UTF-16.
std::optional<std::string> text_from_server(const std::uint8_t* data, std::size_t size);
// CR LF as LF.
std::string lf_line_breaks(std::string_view text);

} // namespace qarn::rdp
