// The small handles of live sessions, shared by every kind of session.
//
// A terminal-like session (SSH shell, local shell, serial line) takes typed
// input, size changes and a close; a remote desktop shares resize and
// close. Calls only queue a request to the session's own thread or task and
// return at once; after the session has ended they are dropped silently.
// When the last owner releases a handle, its command queue closes and the
// session ends by itself, reporting events::Closed last.
#pragma once

#include "rdp/input.hpp"
#include "rdp/screenshot.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::events {

class TerminalSession {
public:
    virtual ~TerminalSession() = default;
    // Queues the text's UTF-8 bytes as terminal input.
    virtual void write(std::string_view data) = 0;
    // Queues a terminal size change.
    virtual void resize(std::uint32_t cols, std::uint32_t rows) = 0;
    // Asks the session to end; it then reports Closed.
    virtual void close() = 0;
};

// A remote desktop (rdp::RdpSession). Lists of input are applied whole,
// one list at a time, in the order they were queued, whoever queued them.
// screenshot() answers through `done` once: with the picture of the
// desktop as it is when the session reaches the request, or with
// "rdp.connectionLost" when the session has ended or ends first.
class DesktopSession {
public:
    virtual ~DesktopSession() = default;
    virtual void resize(std::uint16_t width, std::uint16_t height) = 0;
    virtual void close() = 0;
    virtual void input(std::vector<rdp::RdpInput> inputs) = 0;
    // The local clipboard's text, offered to the remote side.
    virtual void set_clipboard(std::string text) = 0;
    virtual void screenshot(rdp::ScreenshotDone done) = 0;
};

} // namespace qarn::events
