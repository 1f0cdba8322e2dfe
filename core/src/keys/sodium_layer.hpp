// The keys module's only door to libsodium: return codes become Results.
#pragma once

#include "error/result.hpp"
#include "keys/wire.hpp"
#include "text/secret.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qarn::keys::sodium {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(Bytes data);
// SHA-512 into a wiped buffer of 64 bytes.
Secret sha512(Bytes data);
Result<void> random_bytes(std::uint8_t* out, std::size_t n);

std::string base64(Bytes data, bool padded);
// Padded Base64 of private data, kept in a wiped buffer.
Secret base64_secret(Bytes data);
// Standard alphabet with padding; white space anywhere is skipped.
Result<Secret> base64_decode(std::string_view text);

// The 32-byte public key of an Ed25519 seed, and the 64-byte secret key
// (seed || public key) as OpenSSH stores it.
struct Ed25519Pair {
    std::array<std::uint8_t, 32> public_key{};
    Secret secret_key;
};
Result<Ed25519Pair> ed25519_from_seed(Bytes seed32);

// ChaCha20 with a 64-bit nonce and 64-bit block counter (the original
// construction), XORed over data in place.
Result<void> chacha20_xor(std::span<std::uint8_t> data, Bytes nonce8, std::uint64_t counter, Bytes key32);
Result<Secret> chacha20_stream(std::size_t n, Bytes nonce8, Bytes key32);
// Constant-time Poly1305 tag check.
bool poly1305_verify(Bytes tag16, Bytes message, Bytes key32);
bool equal_ct(Bytes a, Bytes b);
void wipe(void* p, std::size_t n);

} // namespace qarn::keys::sodium
