// Key names of the remote-desktop shortcut tool and their PC set-1 scan
// codes. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn::agent {

// The scan code of one key name: trimmed of Unicode white space, ASCII
// letters folded to lower case; codes from 0xE000 up are extended keys.
// Nothing for a name outside the table.
std::optional<std::uint16_t> key_scancode(std::string_view name);

} // namespace qarn::agent
