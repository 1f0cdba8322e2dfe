// What the fuzz targets share: a failure that names the broken property,
// and the input read as a stream of choices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qarn::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s\n--- detail\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The input as a stream of choices: numbers and pieces; zeros and empty
// pieces once it is used up.
struct Choices {
    std::string_view data;
    std::size_t pos = 0;

    bool done() const { return pos >= data.size(); }
    std::uint8_t u8() { return pos < data.size() ? static_cast<std::uint8_t>(data[pos++]) : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    // A piece of up to `most` bytes, its length the next choice.
    std::string_view piece(std::size_t most = 255) {
        std::size_t n = std::min<std::size_t>(u8(), most);
        n = std::min(n, data.size() - std::min(pos, data.size()));
        std::string_view out = data.substr(std::min(pos, data.size()), n);
        pos += n;
        return out;
    }
    // Everything not used yet.
    std::string_view rest() {
        std::string_view out = data.substr(std::min(pos, data.size()));
        pos = data.size();
        return out;
    }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace qarn::fuzz
