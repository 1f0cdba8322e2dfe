// Mouse, wheel and keyboard input for a remote desktop.
//
// The page and the assistant's tools hand a desktop lists of RdpInput
// records (read from JSON by read_inputs). The desktop's thread turns each
// list into operations, and InputState turns those into fast-path input
// events, keeping which buttons, keys and characters are held so that a
// ReleaseAll lets go of all of them. Nothing here talks to FreeRDP; the
// desktop sends the events (desktop_input.cpp).
#pragma once

#include "error/result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qarn::rdp {

struct MouseMove {
    std::uint16_t x = 0, y = 0;
};
// 0 left, 1 middle, 2 right, 3 and 4 the extra buttons; others are skipped.
struct MouseButton {
    std::uint8_t button = 0;
    bool pressed = false;
};
struct Wheel {
    bool vertical = true;
    std::int16_t units = 0; // rotation units; 120 is one notch
};
// A set-1 scan code; 0xE000 and above is an extended key with the low byte as code.
struct Key {
    std::uint16_t scancode = 0;
    bool pressed = false;
};
struct ReleaseAll {};
struct Text {
    std::string text; // UTF-8
};
using RdpInput = std::variant<MouseMove, MouseButton, Wheel, Key, ReleaseAll, Text>;

// One record: an object tagged by `type` ("mouseMove", "mouseButton",
// "wheel", "key", "releaseAll", "text"); every listed key is required,
// others are ignored.
Result<RdpInput> read_input(const json::Value& v);
// A JSON array of records; the first bad one fails the whole list.
Result<std::vector<RdpInput>> read_inputs(const json::Value& v);

// One fast-path input event; flag values as on the wire.
struct InputEvent {
    enum class Kind : std::uint8_t { Mouse, ExtendedMouse, Keyboard, Unicode };
    Kind kind = Kind::Mouse;
    std::uint16_t flags = 0;
    std::uint16_t a = 0; // x, or the key code, or the UTF-16 code unit
    std::uint16_t b = 0; // y
    bool operator==(const InputEvent&) const = default;
};

namespace flags {
constexpr std::uint16_t kKeyRelease = 0x01, kKeyExtended = 0x02;
constexpr std::uint16_t kPtrDown = 0x8000, kPtrLeft = 0x1000, kPtrRight = 0x2000, kPtrMiddle = 0x4000;
constexpr std::uint16_t kPtrMove = 0x0800, kPtrWheel = 0x0200, kPtrHWheel = 0x0400, kPtrWheelNegative = 0x0100;
constexpr std::uint16_t kPtrXDown = 0x8000, kPtrXButton1 = 0x0001, kPtrXButton2 = 0x0002;
} // namespace flags

// Whether the server takes Unicode keyboard events. Without them, text
// falls back to scan codes of a US keyboard for printable ASCII and skips
// the rest.
enum class Unicode { Supported, Unsupported };

class InputState {
  public:
    // The events of one list, in order (see the table in input.cpp).
    // `skipped` counts characters of Text records that could not be typed.
    std::vector<InputEvent> apply(const std::vector<RdpInput>& list, Unicode unicode, std::size_t* skipped = nullptr);

    bool idle() const { return m_buttons == 0 && m_keys.empty() && m_chars.empty(); }

  private:
    void button(std::uint8_t b, bool down, std::vector<InputEvent>& out);
    void move(std::uint16_t x, std::uint16_t y, std::vector<InputEvent>& out);
    void key(std::uint8_t code, bool extended, bool down, std::vector<InputEvent>& out);
    void character(char32_t c, bool down, std::vector<InputEvent>& out);
    void text(const std::string& s, Unicode unicode, std::vector<InputEvent>& out, std::size_t& skipped);
    void release_all(std::vector<InputEvent>& out);

    std::uint8_t m_buttons = 0;                          // bit n: button n held
    std::set<std::pair<bool, std::uint8_t>> m_keys;      // (extended, code): plain keys first
    std::set<char32_t> m_chars;
    std::uint16_t m_x = 0, m_y = 0;
};

} // namespace qarn::rdp
