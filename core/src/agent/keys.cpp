#include "agent/keys.hpp"

#include "text/unicode.hpp"

#include <array>
#include <string>
#include <utility>

namespace qarn::agent {
namespace {

// a..z in alphabet order.
constexpr std::array<std::uint8_t, 26> kLetters = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                   0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                   0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

constexpr std::pair<std::string_view, std::uint16_t> kNamed[] = {
    {"esc", 0x01},      {"escape", 0x01},     {"tab", 0x0F},           {"backspace", 0x0E}, {"enter", 0x1C},
    {"return", 0x1C},   {"space", 0x39},      {"ctrl", 0x1D},          {"control", 0x1D},   {"shift", 0x2A},
    {"alt", 0x38},      {"win", 0xE05B},      {"cmd", 0xE05B},         {"meta", 0xE05B},    {"super", 0xE05B},
    {"menu", 0xE05D},   {"apps", 0xE05D},     {"up", 0xE048},          {"down", 0xE050},    {"left", 0xE04B},
    {"right", 0xE04D},  {"home", 0xE047},     {"end", 0xE04F},         {"pgup", 0xE049},    {"pageup", 0xE049},
    {"pgdn", 0xE051},   {"pagedown", 0xE051}, {"ins", 0xE052},         {"insert", 0xE052},  {"del", 0xE053},
    {"delete", 0xE053}, {"prtsc", 0xE037},    {"printscreen", 0xE037},
};

// "5", "05", "+5": an unsigned 16-bit decimal number.
std::optional<std::uint32_t> function_number(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return std::nullopt;
    }
    return n;
}

} // namespace

std::optional<std::uint16_t> key_scancode(std::string_view raw) {
    std::string name(text::trim(raw));
    if (name.empty()) return std::nullopt;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'a' && c <= 'z') return kLetters[static_cast<std::size_t>(c - 'a')];
        if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(0x02 + (c - '1'));
        if (c == '0') return 0x0B;
        return std::nullopt;
    }
    if (name[0] == 'f' && name != "f+" && name != "f-") {
        if (auto n = function_number(std::string_view(name).substr(1))) {
            if (*n >= 1 && *n <= 10) return static_cast<std::uint16_t>(0x3A + *n);
            if (*n == 11) return 0x57;
            if (*n == 12) return 0x58;
            return std::nullopt;
        }
    }
    for (const auto& [key, code] : kNamed)
        if (key == name) return code;
    return std::nullopt;
}

} // namespace qarn::agent
