// The keys module's only door to OpenSSL: ciphers, digests, MACs and the
// PEM/PKCS#8 private key decoder. Every failure becomes a text error with
// OpenSSL's own reason; OpenSSL's error queue is drained on every path.
// Passphrases are handed to OpenSSL through our callback only, so OpenSSL
// never prompts on a terminal.
#pragma once

#include "error/result.hpp"
#include "keys/wire.hpp"
#include "text/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::keys::openssl {

enum class Mode { AesCtr, AesCbc, TripleDesCbc };
enum class Direction { Decrypt, Encrypt };

// A block cipher without padding; AES-128/192/256 chosen by key size; CBC
// input must be whole blocks.
Result<Secret> block_cipher(Mode mode, Direction dir, Bytes key, Bytes iv, Bytes input);
// AES-GCM decryption with no associated data; a tag mismatch fails.
Result<Secret> aes_gcm_decrypt(Bytes key, Bytes iv, Bytes ciphertext, Bytes tag);

enum class Digest { Sha1, Sha256 };
Secret digest(Digest d, Bytes data);
Result<Secret> hmac(Digest d, Bytes key, Bytes data);

// The parts of a private key read by OpenSSL's decoder, as unsigned
// big-endian integers (RSA, EC private scalar) or raw bytes.
struct PemKey {
    enum class Kind { Rsa, Ec, Ed25519 };
    Kind kind = Kind::Rsa;
    Secret n, e, d, p, q, iqmp;         // Rsa
    int curve_bits = 0;                 // Ec: 256, 384 or 521
    std::vector<std::uint8_t> ec_point; // Ec: uncompressed public point
    Secret ec_private;                  // Ec
    Secret seed;                        // Ed25519: the 32-byte private key
};

// How an encrypted PKCS#8 structure (the DER body of an "ENCRYPTED PRIVATE
// KEY" block) derives its key, read without deriving anything, so the costs
// can be checked first. Fails (text) on a structure OpenSSL cannot read.
struct Pkcs8Kdf {
    // Pbes1: the PKCS#5 v1.5 and PKCS#12 schemes, which state an iteration count.
    enum class Kind { Pbkdf2, Scrypt, Pbes1 };
    Kind kind = Kind::Pbkdf2;
    std::uint64_t iterations = 0;      // Pbkdf2, Pbes1
    std::uint64_t n = 0, r = 0, p = 0; // Scrypt
};
Result<Pkcs8Kdf> pkcs8_kdf(Bytes der);

// Decodes a PEM private key (PKCS#1, SEC1, PKCS#8 plain or encrypted,
// traditional PEM encryption). An absent passphrase makes the callback
// refuse, so an encrypted key then fails.
Result<PemKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

} // namespace qarn::keys::openssl
