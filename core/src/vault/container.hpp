// The encrypted container shared by "vault.bin" and backup files: the
// password envelope that wraps the data key, and the sealed body.
//
// Reading goes header -> authentication -> decryption: read_container
// checks the length, the magic and the cost ranges; the caller then obtains
// the data key (Envelope::unwrap_key for a password, or a remembered key)
// and only then decrypts the body with Sealed::decrypt. A wrong password
// ("vault.wrongPassword") and a damaged body ("vault.decryptFailed") are
// told apart by the two authentication tags.
//
// Everything here is pure apart from the random source, keeps no state and
// may run on any thread; the key derivation blocks.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "vault/format.hpp"
#include "vault/kdf.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qarn::vault {

// The password envelope: bytes 8..107 of the container.
struct Envelope {
    std::array<std::uint8_t, format::kSaltSize> salt{};
    std::array<std::uint8_t, format::kWrappedSize> wrapped{};
    std::array<std::uint8_t, format::kNonceSize> nonce{}; // the wrap nonce
    KdfParams params;

    // A new envelope for the data key under the password: fresh salt and
    // wrap nonce, one key derivation (blocks). Failure: "vault.cryptoFailed".
    static Result<Envelope> seal(std::string_view password, const Secret& data_key, const KdfParams& params);
    // The data key, after one key derivation (blocks). Failures:
    // "vault.wrongPassword" (the wrap does not authenticate),
    // "vault.cryptoFailed" (the derivation refuses the costs).
    Result<Secret> unwrap_key(std::string_view password) const;

    // The 52 bytes the key wrap authenticates: salt, costs, wrap nonce.
    std::array<std::uint8_t, format::kWrapAadSize> wrap_aad() const;
    // The 108-byte header: the magic followed by this envelope.
    std::array<std::uint8_t, format::kHeaderSize> header(std::string_view magic) const;
    bool operator==(const Envelope&) const = default;
};

// The container's kind decides its magic and the key of a bad header.
enum class ContainerKind { Vault, Backup };
std::string_view magic_of(ContainerKind kind);

// The sealed body of a container being read; views into the caller's bytes.
struct Sealed {
    std::span<const std::uint8_t, format::kHeaderSize> aad;
    std::span<const std::uint8_t, format::kNonceSize> nonce;
    std::span<const std::uint8_t> ciphertext; // body ciphertext and tag

    // The plaintext body in a wiped buffer. Failure: "vault.decryptFailed".
    Result<Secret> decrypt(const Secret& data_key) const;
};

struct Container {
    Envelope envelope;
    Sealed sealed;
};

// Checks the header of container bytes (more than 132 bytes and the kind's
// magic: else "vault.badFile" / "backup.badFile"; costs in range: else
// "vault.badKdf") and splits it. The result points into `bytes`.
Result<Container> read_container(std::string_view bytes, ContainerKind kind);

// Header, a fresh body nonce, then the plaintext encrypted under the data
// key with the header as associated data. Failure: "vault.cryptoFailed".
Result<std::string> seal_file(std::string_view magic, const Envelope& envelope, const Secret& data_key,
                              const Secret& plaintext);

} // namespace qarn::vault
