// The one door to libargon2: PuTTY key derivation and the vault password.
#pragma once

#include "error/result.hpp"
#include "keys/wire.hpp"
#include "text/secret.hpp"

#include <cstdint>

namespace qarn::keys::argon2 {

enum class Flavor { Argon2d, Argon2i, Argon2id };

struct Params {
    Flavor flavor = Flavor::Argon2id;
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
};

// Raw Argon2 (version 1.3) output of out_len bytes, computed on as many
// threads as lanes. Blocks. Fails with libargon2's own error text, e.g.
// "Memory cost is too small".
Result<Secret> derive(const Params& params, Bytes password, Bytes salt, std::size_t out_len);

} // namespace qarn::keys::argon2
