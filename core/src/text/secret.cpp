/*
 * Keeps old contents from lingering when a secret's buffer grows, shrinks or is released. Growth
 * goes through a second vector, so the old storage can be wiped before it is freed.
 */
#include "text/secret.hpp"

#include <sodium.h>

#include <cstring>

namespace qarn {

void Secret::wipe() {
    if (!m_bytes.empty()) sodium_memzero(m_bytes.data(), m_bytes.size());
}

void Secret::append(const void* p, std::size_t n) {
    if (n == 0) return;
    if (m_bytes.size() + n > m_bytes.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve((m_bytes.size() + n) * 2);
        grown.assign(m_bytes.begin(), m_bytes.end());
        wipe();
        m_bytes.swap(grown);
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
}

void Secret::resize(std::size_t n) {
    if (n > m_bytes.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve(n);
        grown.assign(m_bytes.begin(), m_bytes.end());
        wipe();
        m_bytes.swap(grown);
    } else if (n < m_bytes.size()) {
        // The vector keeps its capacity when it shrinks, and wipe() covers only size() bytes, so
        // the dropped tail must be cleared now.
        sodium_memzero(m_bytes.data() + n, m_bytes.size() - n);
    }
    m_bytes.resize(n);
}

bool Secret::operator==(const Secret& o) const {
    // sodium_memcmp takes constant time for equal lengths; a length mismatch returns early.
    return size() == o.size() && (size() == 0 || sodium_memcmp(data(), o.data(), size()) == 0);
}

} // namespace qarn
