// The pieces of the remote-desktop tools, exposed for their tests: the
// desktop point of a call, the key list of rdp_keys, the input records of
// each action, and the adapter to the desktop session's picture and input.
#pragma once

#include "lib/agent_tools.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qarn::app {

struct DesktopPoint {
    std::uint16_t x = 0, y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

// One input record as the tools build it.
struct DesktopInput {
    enum class Kind { Move, Button, Wheel, Key, Text };
    Kind kind = Kind::Move;
    std::uint16_t x = 0, y = 0; // Move
    std::uint8_t button = 0;    // Button: 0 left, 1 middle, 2 right
    bool pressed = false;       // Button, Key
    std::int16_t units = 0;     // Wheel, vertical; 120 per notch, positive up
    std::uint16_t scancode = 0; // Key
    std::string text;           // Text

    static DesktopInput move_to(std::uint16_t x, std::uint16_t y) { return {Kind::Move, x, y, 0, false, 0, 0, {}}; }
    static DesktopInput press(std::uint8_t b, bool down) { return {Kind::Button, 0, 0, b, down, 0, 0, {}}; }
    static DesktopInput wheel_by(std::int16_t units) { return {Kind::Wheel, 0, 0, 0, false, units, 0, {}}; }
    static DesktopInput key_event(std::uint16_t code, bool down) { return {Kind::Key, 0, 0, 0, down, 0, code, {}}; }
    static DesktopInput typed(std::string t) { return {Kind::Text, 0, 0, 0, false, 0, 0, std::move(t)}; }
    bool operator==(const DesktopInput&) const = default;
};

struct DesktopPicture {
    std::string png;
    std::uint32_t width = 0, height = 0;
    float scale = 1.0f;
};

// The call's x and y divided by the session's latest scale (at least 0.01;
// 1.0 without metadata), clamped to 0..8191, fractions dropped. Never fails.
DesktopPoint desktop_point(AppState& app, const Uuid& id, const agent::ToolCall& call);
// The scan codes of "keys" cut at every "+"; "agent.unknownKey" {key} for
// the first piece without a code.
Result<std::vector<std::uint16_t>> key_list(const json::Json& args);
// The records of one action, in the order the session applies them.
std::vector<DesktopInput> action_input(AppState& app, const Uuid& id, const agent::ToolCall& call,
                                       const std::vector<std::uint16_t>& keys);

// The session's picture: waits at most `guard` and not past the stop.
Result<DesktopPicture> take_picture(rdp::RdpSession& session, std::chrono::milliseconds guard,
                                    runtime::StopSignal* stop);
// Queues the records as one command; dropped by a session that has ended.
void send_input(rdp::RdpSession& session, const std::vector<DesktopInput>& input);

} // namespace qarn::app
