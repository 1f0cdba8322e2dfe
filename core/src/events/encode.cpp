/*
 * Turns a session event into the byte message for the page: std::visit picks the Encoder overload
 * for the event's type, which builds the payload and puts the tag in front through with_tag or
 * header_u16. A frame's pixels go through put_runs instead of being copied as they are.
 */
#include "events/pixel_runs.hpp"
#include "events/session_event.hpp"
#include "json/write.hpp"

#include <cstring>
#include <initializer_list>
#include <string_view>

namespace qarn::events {
namespace {

std::vector<std::uint8_t> with_tag(Tag tag, std::string_view payload) {
    std::vector<std::uint8_t> out(1 + payload.size());
    out[0] = static_cast<std::uint8_t>(tag);
    // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + 1, payload.data(), payload.size());
    return out;
}

std::vector<std::uint8_t> optional_json(Tag tag, const std::optional<std::string>& json) {
    return json ? with_tag(tag, *json) : with_tag(tag, {});
}

// Shifts give the low byte first on any host: 0x1234 becomes 34 12.
void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xFF);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// The vector starts zeroed, so the `extra` bytes after the values stay zero until the caller fills
// them.
std::vector<std::uint8_t> header_u16(Tag tag, std::initializer_list<std::uint16_t> values, std::size_t extra) {
    std::vector<std::uint8_t> out(1 + 2 * values.size() + extra);
    out[0] = static_cast<std::uint8_t>(tag);
    std::size_t at = 1;
    for (std::uint16_t v : values) {
        put_u16(out.data() + at, v);
        at += 2;
    }
    return out;
}

// Needs an overload for each alternative of SessionEvent, or std::visit does not compile.
struct Encoder {
    std::vector<std::uint8_t> operator()(Output& e) const { return with_tag(Tag::Output, e.bytes); }
    std::vector<std::uint8_t> operator()(DesktopSize& e) const {
        return header_u16(Tag::DesktopSize, {e.width, e.height}, 0);
    }
    // The runs are written straight into the message, which then shrinks to them.
    std::vector<std::uint8_t> operator()(Frame& e) const {
        // Tag 1, four u16 values 8, padding 3.
        constexpr std::size_t kHead = 12;
        const std::size_t pixels = e.rgba.size() / 4;
        auto out = header_u16(Tag::FrameRuns, {e.x, e.y, e.width, e.height}, 3 + runs_bound(pixels));
        // put_runs finishes before resize is called, and resize only shrinks. For 100 equal pixels
        // the buffer starts at 12 + 408 bytes and ends at 12 + 8.
        out.resize(kHead + put_runs(e.rgba.data(), pixels, out.data() + kHead));
        return out;
    }
    std::vector<std::uint8_t> operator()(Clipboard& e) const { return with_tag(Tag::Clipboard, e.text); }
    std::vector<std::uint8_t> operator()(Stats& e) const { return optional_json(Tag::Stats, e.json); }
    std::vector<std::uint8_t> operator()(Notice& e) const { return with_tag(Tag::Notice, e.part.to_json()); }
    std::vector<std::uint8_t> operator()(Tunnels& e) const { return optional_json(Tag::Tunnels, e.json); }
    std::vector<std::uint8_t> operator()(SecretWanted& e) const {
        std::string json = "{\"sessionId\":";
        json::append_quoted(json, e.session_id);
        json += ",\"hop\":";
        json::append_quoted(json, e.hop);
        json += '}';
        return with_tag(Tag::SecretWanted, json);
    }
    std::vector<std::uint8_t> operator()(Closed& e) const { return with_tag(Tag::Closed, parts_json(e.parts)); }
};

} // namespace

std::vector<std::uint8_t> encode(SessionEvent event) { return std::visit(Encoder{}, event); }

} // namespace qarn::events
