// SSH private keys: decoding, inspection, fingerprints, public-key lines,
// Ed25519 generation and re-encoding as unencrypted OpenSSH text.
//
// Accepted private key texts:
//   - OpenSSH ("-----BEGIN OPENSSH PRIVATE KEY-----"), unencrypted or
//     encrypted with bcrypt_pbkdf and any OpenSSH cipher (none, aes*-ctr,
//     aes*-cbc, aes*-gcm@openssh.com, chacha20-poly1305@openssh.com);
//   - PKCS#1 RSA, SEC1 EC and PKCS#8 (plain or PBES2-encrypted), also with
//     the traditional PEM encryption (Proc-Type / DEK-Info headers);
//   - PuTTY PPK version 2 and 3 (unencrypted or aes256-cbc).
// Key types: ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521.
//
// Every function is pure (generation apart from its random source), blocks
// only for the passphrase derivation of an encrypted key, and may be called
// from any thread. Private material stays in Secrets; no error text or
// parameter ever carries a passphrase or key bytes. Nothing here prompts on
// a terminal.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "json/write.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::json {
class Value;
}

namespace qarn::keys {

// Key files larger than this are refused before they are read: real
// private keys are a few KiB, an RSA key of 16384 bits under 13 KiB.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

enum class KeyType { Ed25519, Rsa, EcdsaP256, EcdsaP384, EcdsaP521 };

// The SSH algorithm name: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
std::string_view algorithm_name(KeyType type);

// A decoded private key, independent of the text it came from.
struct DecodedKey {
    KeyType type = KeyType::Ed25519;
    // The public key in SSH wire encoding (string type name, then its fields).
    std::vector<std::uint8_t> public_blob;
    // The key's private fields as the OpenSSH private section holds them
    // after the type name: ed25519 string pk, string sk||pk; rsa mpint n, e,
    // d, iqmp, p, q; ecdsa string curve, string Q, mpint d.
    Secret private_fields;
    // The comment the key text carried (OpenSSH, PuTTY); empty for PEM keys.
    std::string comment;
};

// Facts recorded for a stored key.
struct KeyMeta {
    std::string algorithm;   // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    std::string fingerprint; // "SHA256:" + unpadded Base64 of SHA-256(public blob)
    std::string public_key;  // "<algorithm> <base64 blob>[ <comment>]", no line end
    bool encrypted = false;  // the key text is protected by a passphrase
    bool operator==(const KeyMeta&) const = default;
};

// True when the text is protected by a passphrase: it contains "ENCRYPTED",
// or it is an OpenSSH key whose cipher is not "none", or it is a PuTTY key
// whose "Encryption" header is not "none". Never fails: text that parses as
// none of these counts as not encrypted.
bool is_encrypted(std::string_view text);

// Decodes a private key text. An absent passphrase is passed as none; a
// passphrase given for an unencrypted key is ignored. Failures are plain
// text errors (unknown format, corrupt data, wrong passphrase, passphrase
// needed) without message keys, suitable as the cause of a caller's key.
Result<DecodedKey> decode(std::string_view text, std::optional<std::string_view> passphrase);

struct Inspection {
    DecodedKey key;
    KeyMeta meta;
};

// Decodes the text and computes its KeyMeta. Errors:
//   "key.passphraseRequired" (no cause): decoding failed, the text counts as
//       encrypted and no passphrase was given;
//   "key.invalid" (cause: the decoder's error): every other decoding failure,
//       a wrong passphrase included;
//   "key.exportPublic" (cause): the public key line cannot be built.
Result<Inspection> inspect(std::string_view text, std::optional<std::string_view> passphrase);

// "SHA256:" followed by the unpadded Base64 of SHA-256 over the blob.
std::string fingerprint_sha256(std::span<const std::uint8_t> public_blob);

// "<algorithm> <base64 blob>", then " <comment>" when the comment is not
// empty. Fails (plain text error) when the blob is not a key of the type.
Result<std::string> public_key_line(const DecodedKey& key);

struct GeneratedKey {
    Secret text; // unencrypted OpenSSH private key text, 70-column Base64, final LF
    KeyMeta meta;
};

// Generates a new Ed25519 key with the comment (may be empty). Errors:
// "key.generate", "key.encode" (each with the library's error as cause) and
// those of inspect.
Result<GeneratedKey> generate_ed25519(std::string_view comment);

// The key as an unencrypted OpenSSH private key text (cipher and KDF
// "none", random check integer, 70-column Base64, LF line ends, final LF),
// the form handed to libssh at login. Fails (plain text error) only when
// the random source or the key's fields are unusable.
Result<Secret> encode_openssh(const DecodedKey& key);

// decode() then encode_openssh(): the unencrypted text handed to libssh at
// login, whatever format and cipher the stored or file key uses. Errors are
// decode()'s plain text errors.
Result<Secret> login_key_text(std::string_view text, std::optional<std::string_view> passphrase);

// KeyMeta as JSON: "algorithm", "fingerprint", "publicKey", "encrypted" in
// that order; all four are required on read.
json::Json key_meta_json(const KeyMeta& meta);
Result<KeyMeta> read_key_meta(const json::Value& v);

} // namespace qarn::keys
