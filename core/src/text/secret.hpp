// Secret bytes: a buffer that is wiped (sodium_memzero) whenever its storage
// is released. Copying is explicit so that stray copies are visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::size_t n) : m_bytes(n) {}
    explicit Secret(std::string_view s) : m_bytes(s.begin(), s.end()) {}
    Secret(const std::uint8_t* p, std::size_t n) : m_bytes(p, p + n) {}
    ~Secret() { wipe(); }

    Secret(Secret&& o) noexcept : m_bytes(std::move(o.m_bytes)) {}
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) {
            wipe();
            m_bytes = std::move(o.m_bytes);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret clone() const { return Secret(m_bytes.data(), m_bytes.size()); }

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
    // Appends without leaving an unwiped copy behind when the buffer grows.
    void append(const void* p, std::size_t n);
    void append(std::string_view s) { append(s.data(), s.size()); }
    void resize(std::size_t n);
    void clear() { wipe(); m_bytes.clear(); }
    bool operator==(const Secret& o) const;

private:
    void wipe();
    std::vector<std::uint8_t> m_bytes;
};

} // namespace qarn
