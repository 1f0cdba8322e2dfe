/*
 * Wraps libsodium calls for hashing, randomness, Base64, Ed25519, ChaCha20 and Poly1305. The raw
 * calls take bare pointers and assume fixed key, nonce and tag sizes, so the wrappers compare span
 * sizes first. Random bytes, key pairs and ChaCha20 go through ready(), which initialises the
 * library, and check() turns a nonzero return code into a text error. Results that may be private
 * are returned in a Secret.
 */
#include "keys/sodium_layer.hpp"

#include <sodium.h>

namespace qarn::keys::sodium {

namespace {

Result<void> ready() {
    // sodium_init is idempotent and thread-safe; 1 means "already done".
    if (sodium_init() < 0) return AnyError::text("libsodium could not be initialised");
    return ok();
}

Result<void> check(int rc, const char* what) {
    if (rc != 0) return AnyError::text(std::string("libsodium: ") + what + " failed");
    return ok();
}

} // namespace

Sha256 sha256(Bytes data) {
    Sha256 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Secret sha512(Bytes data) {
    Secret out(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Result<void> random_bytes(std::uint8_t* out, std::size_t n) {
    TRY(ready());
    randombytes_buf(out, n);
    return ok();
}

std::string base64(Bytes data, bool padded) {
    const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // The encoded length counts a terminating NUL, which libsodium writes, so the buffer needs
    // room for it until the resize below.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

Secret base64_secret(Bytes data) {
    Secret out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(out.data()), out.size(), data.data(), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

Result<Secret> base64_decode(std::string_view text) {
    // An upper bound, trimmed to len afterwards: 8 characters reserve 9 bytes for at most 6
    // decoded ones.
    Secret out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                                     sodium_base64_VARIANT_ORIGINAL);
    // Given an end pointer, libsodium stops at an invalid character without failing, so trailing
    // garbage is caught only by comparing end with the end of the text.
    if (rc != 0 || end != text.data() + text.size()) return AnyError::text("invalid Base64 data");
    out.resize(len);
    return out;
}

Result<Ed25519Pair> ed25519_from_seed(Bytes seed32) {
    TRY(ready());
    if (seed32.size() != crypto_sign_SEEDBYTES) return AnyError::text("Ed25519 seed is not 32 bytes");
    Ed25519Pair pair;
    pair.secret_key = Secret(crypto_sign_SECRETKEYBYTES);
    TRY(check(crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed32.data()),
              "Ed25519 key pair"));
    return pair;
}

Result<void> chacha20_xor(std::span<std::uint8_t> data, Bytes nonce8, std::uint64_t counter, Bytes key32) {
    TRY(ready());
    if (nonce8.size() != crypto_stream_chacha20_NONCEBYTES || key32.size() != crypto_stream_chacha20_KEYBYTES)
        return AnyError::text("ChaCha20: wrong key or nonce size");
    // Input and output are the same buffer. The counter is in 64-byte blocks, so 1 starts at byte
    // 64 of the keystream.
    return check(
        crypto_stream_chacha20_xor_ic(data.data(), data.data(), data.size(), nonce8.data(), counter, key32.data()),
        "ChaCha20");
}

Result<Secret> chacha20_stream(std::size_t n, Bytes nonce8, Bytes key32) {
    // XOR yields the bare keystream only over zero bytes, so this relies on the new buffer being
    // zeroed.
    Secret out(n);
    TRY(chacha20_xor({out.data(), out.size()}, nonce8, 0, key32));
    return out;
}

bool poly1305_verify(Bytes tag16, Bytes message, Bytes key32) {
    // A wrong size counts as a failed check, not as a separate error.
    if (tag16.size() != crypto_onetimeauth_poly1305_BYTES || key32.size() != crypto_onetimeauth_poly1305_KEYBYTES)
        return false;
    return crypto_onetimeauth_poly1305_verify(tag16.data(), message.data(), message.size(), key32.data()) == 0;
}

// sodium_memcmp takes one length for both sides, so the sizes must match first; only a length
// difference ends the comparison early.
bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// Unlike a plain memset, sodium_memzero is not optimised away when the memory is never read again.
void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

} // namespace qarn::keys::sodium
