// The key names of the remote-desktop shortcut tool.
#include "agent/keys.hpp"

#include <gtest/gtest.h>

using qarn::agent::key_scancode;

namespace {

// Pins down how names are read: surrounding space, Unicode space included, and letter case are
// ignored, and the number after "f" is parsed, so "f01" and "f+1" both mean F1.
TEST(AgentKeyScancode, Table) {
    struct Row {
        const char* name;
        std::optional<std::uint16_t> code;
    };
    // F1 to F10 run on from 0x3B, so F5 is 0x3B + 4 = 0x3F, but F11 jumps to 0x57. Numbers outside
    // 1 to 12 give no code.
    const Row rows[] = {
        {" Ctrl ", 0x1D},
        {"F5", 0x3F},
        {"f01", 0x3B},
        {"f+1", 0x3B},
        {"Win", 0xE05B},
        {"f10", 0x44},
        {"f11", 0x57},
        {"F12", 0x58},
        {"a", 0x1E},
        {"Z", 0x2C},
        {"1", 0x02},
        {"9", 0x0A},
        {"0", 0x0B},
        {"\u00a0tab\u2003", 0x0F},
        {"PageDown", 0xE051},
        {"del", 0xE053},
        {"printscreen", 0xE037},
        {"esc", 0x01},
        {"f", 0x21},
        {"f0", std::nullopt},
        {"f13", std::nullopt},
        {"f-1", std::nullopt},
        {"f+", std::nullopt},
        {"lctrl", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"f99999", std::nullopt},
        {"\u00e9", std::nullopt},
        {"CTRL\u0130", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(key_scancode(row.name), row.code) << '"' << row.name << '"';
}

} // namespace
