// bcrypt_pbkdf, the passphrase derivation of encrypted OpenSSH keys: a
// PBKDF2-like construction whose inner function is an expensive-key-schedule
// Blowfish hash over SHA-512 digests of the passphrase and salt.
#pragma once

#include "error/result.hpp"
#include "keys/wire.hpp"
#include "text/secret.hpp"

#include <cstdint>

namespace qarn::keys {

struct BlowfishState {
    std::uint32_t p[18];
    std::uint32_t s[4][256];
};
extern const BlowfishState kBlowfishInit;

// Derives out_len bytes (1..1024). Refuses an empty passphrase or salt and
// zero rounds, as OpenSSH does. Blocks for the whole derivation; CPU-bound.
Result<Secret> bcrypt_pbkdf(Bytes passphrase, Bytes salt, std::uint32_t rounds, std::size_t out_len);

} // namespace qarn::keys
