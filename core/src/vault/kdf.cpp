/*
 * Checks Argon2id costs against the reader's ranges and derives the 32-byte password key through
 * the keys layer, giving a failure there the vault's own error code.
 */
#include "vault/kdf.hpp"

#include "keys/argon2_layer.hpp"

namespace qarn::vault {

bool KdfParams::in_range() const {
    using namespace format;
    // Both ends are inclusive: p_cost 8 passes, 9 does not.
    return m_cost >= kMinMCost && m_cost <= kMaxMCost && t_cost >= kMinTCost && t_cost <= kMaxTCost &&
           p_cost >= kMinPCost && p_cost <= kMaxPCost;
}

Result<Secret> derive(std::string_view password, std::span<const std::uint8_t, format::kSaltSize> salt,
                      const KdfParams& params) {
    const keys::argon2::Params costs{keys::argon2::Flavor::Argon2id, params.m_cost, params.t_cost, params.p_cost};
    return keys::argon2::derive(costs, keys::bytes_of(password), salt, format::kKeySize).code("vault.cryptoFailed");
}

} // namespace qarn::vault
