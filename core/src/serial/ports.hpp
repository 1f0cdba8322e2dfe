// The serial ports of this machine, for the connection editor's list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn::serial {

struct PortInfo {
    std::string name;                       // device path, e.g. /dev/ttyUSB0
    std::optional<std::string> description; // a human label, or none
    bool operator==(const PortInfo&) const = default;
};

// One port as the enumeration reports it.
struct Enumerated {
    enum class Kind { Usb, Bluetooth, Pci, Other };
    std::string name;
    Kind kind = Kind::Other;
    std::optional<std::string> product;      // USB only
    std::optional<std::string> manufacturer; // USB only
};

// (prefix, number): the trailing ASCII digits read as a u32 (0 when none
// or too large), and what is before them.
std::pair<std::string_view, std::uint32_t> natural_key(std::string_view name);

// The ports with their descriptions (USB: product, else manufacturer;
// Bluetooth: "Bluetooth"; others none), stably sorted by natural_key.
std::vector<PortInfo> ports_from(std::vector<Enumerated> found);

// The enumerated ports (none when enumeration fails). Blocks.
std::vector<Enumerated> enumerate();
// ports_from(enumerate()). Never fails.
std::vector<PortInfo> list_ports();

// [{"name","description"}, ...], compact.
std::string ports_json(const std::vector<PortInfo>& ports);

} // namespace qarn::serial
