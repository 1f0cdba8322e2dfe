#include "vault/kdf.hpp"

#include <argon2.h>

namespace qarn::vault {

bool KdfParams::in_range() const {
    using namespace format;
    return m_cost >= kMinMCost && m_cost <= kMaxMCost && t_cost >= kMinTCost && t_cost <= kMaxTCost &&
           p_cost >= kMinPCost && p_cost <= kMaxPCost;
}

Result<Secret> derive(std::string_view password, std::span<const std::uint8_t, format::kSaltSize> salt,
                      const KdfParams& params) {
    Secret out(format::kKeySize);
    // argon2_ctx takes non-const pointers but only reads pwd and salt
    // (no clearing flags are set).
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost;
    ctx.lanes = params.p_cost;
    ctx.threads = params.p_cost;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) return UserError("vault.cryptoFailed").caused_by(AnyError::text(argon2_error_message(rc)));
    return out;
}

} // namespace qarn::vault
