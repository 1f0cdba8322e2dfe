/*
 * Runs one Argon2 computation: fills libargon2's context from the parameters and lets the library
 * write straight into the Secret that is returned. Costs are passed on as given, and a failure
 * code becomes the library's message.
 */
#include "keys/argon2_layer.hpp"

#include <argon2.h>

namespace qarn::keys::argon2 {

Result<Secret> derive(const Params& params, Bytes password, Bytes salt, std::size_t out_len) {
    Secret out(out_len);
    // Zeroed, so the fields not set below (secret, associated data, allocator callbacks) stay null
    // and the library does without them.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out_len);
    // libargon2 only reads the password and salt; the casts drop const for its C struct.
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.passes;
    ctx.m_cost = params.memory_kib;
    ctx.lanes = params.lanes;
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const argon2_type type = params.flavor == Flavor::Argon2d   ? Argon2_d
                             : params.flavor == Flavor::Argon2i ? Argon2_i
                                                                : Argon2_id;
    const int rc = argon2_ctx(&ctx, type);
    if (rc != ARGON2_OK) return AnyError::text(argon2_error_message(rc));
    return out;
}

} // namespace qarn::keys::argon2
