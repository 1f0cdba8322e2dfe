// The frames a recording page channel received, split into tag and
// payload, and the pieces the open-command tests look at.
#pragma once

#include "support/fake_shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qarn::testing {

struct Frame {
    std::uint8_t tag;
    std::string payload;
};

inline std::vector<Frame> frames_of(const FakeChannel& ch) {
    std::vector<Frame> out;
    for (const auto& f : ch.frames())
        if (!f.empty()) out.push_back({f[0], std::string(f.begin() + 1, f.end())});
    return out;
}

// The payload bytes of the Output frames, joined.
inline std::string output_of(const FakeChannel& ch) {
    std::string out;
    for (const auto& f : frames_of(ch))
        if (f.tag == 0) out += f.payload;
    return out;
}

// The codes of the Notice frames, in order.
inline std::vector<std::string> notices_of(const FakeChannel& ch) {
    std::vector<std::string> out;
    for (const auto& f : frames_of(ch))
        if (f.tag == 3) out.push_back(nlohmann::json::parse(f.payload).value("code", "text"));
    return out;
}

// The payloads of the Closed frames.
inline std::vector<std::string> closed_of(const FakeChannel& ch) {
    std::vector<std::string> out;
    for (const auto& f : frames_of(ch))
        if (f.tag == 4) out.push_back(f.payload);
    return out;
}

} // namespace qarn::testing
