// XChaCha20-Poly1305 and the random source, through libsodium: the only
// callers of that library in the vault. Nothing here knows the container.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "vault/format.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace qarn::vault::aead {

using Bytes = std::span<const std::uint8_t>;
using Nonce = std::span<const std::uint8_t, format::kNonceSize>;

// Fills the buffer from the operating system's random source.
void random_fill(std::span<std::uint8_t> out);
// A new random 32-byte key.
Secret random_key();
// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// Appends the ciphertext of `plain` followed by its 16-byte tag to `out`.
// Fails (plain text error) only when the key is not 32 bytes.
Result<void> seal(Bytes plain, Bytes aad, Nonce nonce, const Secret& key, std::string& out);

// Authenticates and decrypts ciphertext||tag. Fails with a plain text error
// when the input is shorter than a tag, the key is not 32 bytes or the tag
// does not match; callers give it their own key.
Result<Secret> open(Bytes sealed, Bytes aad, Nonce nonce, const Secret& key);

inline Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

} // namespace qarn::vault::aead
