// What a live session reports toward the page, and the binary frame each
// event becomes (a tag byte, then the payload; integers little-endian, JSON
// compact UTF-8 without terminator).
#pragma once

#include "error/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn::events {

// Frame tags as the page decodes them.
enum class Tag : std::uint8_t {
    Output = 0,
    Frame = 1,
    DesktopSize = 2,
    Notice = 3,
    Closed = 4,
    Stats = 5,
    Tunnels = 6,
    FrameRuns = 7,
    SecretWanted = 8,
    Clipboard = 16,
};

// Terminal or line output, as received.
struct Output {
    std::string bytes;
};
// The remote desktop's size in pixels.
struct DesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
// A rectangle of the remote desktop: width * height * 4 RGBA bytes, rows
// from the top. It goes to the page as runs (events/pixel_runs.hpp): the
// tag, x, y, width and height, three zero bytes (so the runs start at a
// multiple of four), then the runs.
struct Frame {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
// The remote desktop's clipboard text (UTF-8).
struct Clipboard {
    std::string text;
};
// One host-monitor sample, already written as its JSON object; nullopt when
// it could not be written (the frame is then the tag alone).
struct Stats {
    std::optional<std::string> json;
};
// A progress or trust notice.
struct Notice {
    Part part;
};
// The whole list of the session's tunnel states as a JSON array; nullopt as for Stats.
struct Tunnels {
    std::optional<std::string> json;
};
// The connection step has reached the host and trusted its key, and waits
// for the password of `hop` ("user@host:port"); the answer goes to the
// session named `session_id`. Sent as JSON {"sessionId", "hop"}.
struct SecretWanted {
    std::string session_id;
    std::string hop;
};
// Why the session ended; empty after a clean end. Always the last event.
struct Closed {
    std::vector<Part> parts;
};

using SessionEvent = std::variant<Output, DesktopSize, Frame, Clipboard, Stats, Notice, Tunnels, SecretWanted, Closed>;

inline bool is_closed(const SessionEvent& e) { return std::holds_alternative<Closed>(e); }

// The frame bytes of one event. Never fails; a JSON payload that cannot be
// produced gives the tag byte alone. The payload is copied once into a
// buffer allocated with its final length (a frame's with the most its runs
// can take, shrunk to them).
std::vector<std::uint8_t> encode(SessionEvent event);

} // namespace qarn::events
