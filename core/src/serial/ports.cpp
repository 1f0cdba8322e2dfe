/*
 * Turns the raw port enumeration into a labelled, sorted list and that list into JSON.
 * list_ports() feeds enumerate() into ports_from(), which orders names by natural_key() so that
 * numbers compare by value.
 */
#include "serial/ports.hpp"

#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qarn::serial {
namespace {

std::optional<std::string> description_of(const Enumerated& e) {
    switch (e.kind) {
    case Enumerated::Kind::Usb: return e.product ? e.product : e.manufacturer;
    case Enumerated::Kind::Bluetooth: return std::string("Bluetooth");
    case Enumerated::Kind::Pci:
    case Enumerated::Kind::Other: break;
    }
    return std::nullopt;
}

} // namespace

// "/dev/ttyUSB10" gives ("/dev/ttyUSB", 10) and so sorts after "/dev/ttyUSB2". The prefix is a
// view into `name` and must not outlive it.
std::pair<std::string_view, std::uint32_t> natural_key(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    const std::string_view digits = name.substr(start);
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value far from overflow. 4294967296 is one too
        // large and yields 0, while the prefix still excludes its digits.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            value = 0;
            break;
        }
    }
    return {name.substr(0, start), static_cast<std::uint32_t>(value)};
}

std::vector<PortInfo> ports_from(std::vector<Enumerated> found) {
    std::vector<PortInfo> out;
    out.reserve(found.size());
    for (Enumerated& e : found) out.push_back(PortInfo{e.name, description_of(e)});
    // string_view compares byte-wise as unsigned chars (char_traits<char>
    // compares as unsigned), and a prefix sorts before its extensions.
    std::stable_sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) {
        // "ttyS0" and "ttyS00" have equal keys; the stable sort leaves them in enumeration order.
        return natural_key(a.name) < natural_key(b.name);
    });
    return out;
}

std::vector<PortInfo> list_ports() { return ports_from(enumerate()); }

std::string ports_json(const std::vector<PortInfo>& ports) {
    json::Json list = json::Json::array();
    for (const PortInfo& p : ports) {
        json::Json o = json::Json::object();
        o["name"] = p.name;
        // The key is written even without a description, as null, so each object has the same
        // shape.
        o["description"] = p.description ? json::Json(*p.description) : json::Json(nullptr);
        list.push_back(std::move(o));
    }
    return json::dump_compact(list);
}

} // namespace qarn::serial
