// The password key derivation: Argon2id through the libargon2 layer.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "vault/format.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qarn::vault {

// The three Argon2id costs of a password envelope.
struct KdfParams {
    std::uint32_t m_cost = format::kDefaultMCost; // memory, KiB
    std::uint32_t t_cost = format::kDefaultTCost; // passes
    std::uint32_t p_cost = format::kDefaultPCost; // lanes

    // The costs start-up gives the manager: 65,536 KiB, 3 passes, 1 lane.
    static constexpr KdfParams startup() { return {}; }
    // Inside the ranges a reader accepts (m_cost >= 8 * p_cost is not
    // checked here: the derivation itself refuses it).
    bool in_range() const;
    bool operator==(const KdfParams&) const = default;
};

// Argon2id, version 0x13, 32-byte output, no secret and no associated data,
// over the UTF-8 bytes of the password, with p_cost lanes computed on as
// many threads. Blocks for the whole derivation (64 MiB and 3 passes take a
// fraction of a second). Failure: "vault.cryptoFailed" caused by the
// library's error text (for example "Memory cost is too small").
Result<Secret> derive(std::string_view password, std::span<const std::uint8_t, format::kSaltSize> salt,
                      const KdfParams& params);

} // namespace qarn::vault
