// 128-bit identifiers: parsing of every standard text form, lower-case
// hyphenated output, and random version 4 generation from the OS source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

class Uuid {
public:
    Uuid() = default; // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : m_bytes(bytes) {}

    // Hyphenated (36), 32 hex digits, braced (38) or "urn:uuid:" (45, prefix
    // in any case); hex digits in either case. Anything else: nullopt.
    static std::optional<Uuid> parse(std::string_view s);
    // Random version 4 UUID from getrandom(2).
    static Uuid v4();

    std::string str() const; // lower-case hyphenated
    const std::array<std::uint8_t, 16>& bytes() const { return m_bytes; }
    bool is_nil() const;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

} // namespace qarn

template <>
struct std::hash<qarn::Uuid> {
    std::size_t operator()(const qarn::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes()) h = h * 131 + b;
        return h;
    }
};
