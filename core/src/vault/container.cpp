/*
 * Translates between the container's bytes and the Envelope and Sealed values. Writing starts in
 * Envelope::seal, which wraps the data key under a key derived from the password; seal_file then
 * puts that envelope in front of a body encrypted under the data key. Reading runs the other way:
 * read_container splits the bytes, unwrap_key recovers the data key, and Sealed::decrypt uses it
 * on the body.
 */
#include "vault/container.hpp"

#include "vault/aead.hpp"

#include <algorithm>
#include <cstring>

namespace qarn::vault {

namespace {

// The lowest byte goes first whatever the host's byte order: 65536 is stored as 00 00 01 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    // Widening to 32 bits before the shift keeps the arithmetic unsigned; a bare uint8_t would
    // promote to int, and 0x80 << 24 would reach its sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Writes bytes 8..107 (envelope) into a 108-byte header buffer.
void put_envelope(const Envelope& e, std::uint8_t* header) {
    using namespace format;
    std::memcpy(header + kSaltOffset, e.salt.data(), kSaltSize);
    put_u32(header + kMCostOffset, e.params.m_cost);
    put_u32(header + kTCostOffset, e.params.t_cost);
    put_u32(header + kPCostOffset, e.params.p_cost);
    std::memcpy(header + kWrapNonceOffset, e.nonce.data(), kNonceSize);
    std::memcpy(header + kWrappedOffset, e.wrapped.data(), kWrappedSize);
}

AnyError bad_file(ContainerKind kind) {
    return UserError(kind == ContainerKind::Vault ? "vault.badFile" : "backup.badFile");
}

} // namespace

std::string_view magic_of(ContainerKind kind) {
    return kind == ContainerKind::Vault ? format::kVaultMagic : format::kBackupMagic;
}

std::array<std::uint8_t, format::kWrapAadSize> Envelope::wrap_aad() const {
    std::array<std::uint8_t, format::kHeaderSize> h{};
    put_envelope(*this, h.data());
    std::array<std::uint8_t, format::kWrapAadSize> aad{};
    // The magic lies outside this range, so one envelope can head both a vault file and a backup
    // without being wrapped again. The wrapped key lies outside too, which lets seal call this
    // before it exists.
    std::copy_n(h.begin() + format::kWrapAadOffset, aad.size(), aad.begin());
    return aad;
}

std::array<std::uint8_t, format::kHeaderSize> Envelope::header(std::string_view magic) const {
    std::array<std::uint8_t, format::kHeaderSize> h{};
    std::copy_n(magic.begin(), std::min(magic.size(), format::kMagicSize), h.begin());
    put_envelope(*this, h.data());
    return h;
}

Result<Envelope> Envelope::seal(std::string_view password, const Secret& data_key, const KdfParams& params) {
    Envelope e;
    e.params = params;
    // Salt and nonce must be filled before the derivation and wrap_aad below, which both read them
    // from the envelope.
    aead::random_fill(e.salt);
    aead::random_fill(e.nonce);
    Secret pw_key = TRY(derive(password, e.salt, params));
    std::string wrapped;
    auto aad = e.wrap_aad();
    auto sealed = aead::seal({data_key.data(), data_key.size()}, aad, e.nonce, pw_key, wrapped);
    if (!sealed.ok()) return UserError("vault.cryptoFailed").caused_by(std::move(sealed).take_error());
    // Bounds the copy into the 48-byte array: a 32-byte data key plus the 16-byte tag fits
    // exactly, and a key of another length ends here.
    if (wrapped.size() != format::kWrappedSize)
        return UserError("vault.cryptoFailed").caused_by(AnyError::text("the wrapped key is not 48 bytes"));
    std::memcpy(e.wrapped.data(), wrapped.data(), wrapped.size());
    return e;
}

Result<Secret> Envelope::unwrap_key(std::string_view password) const {
    Secret pw_key = TRY(derive(password, salt, params));
    auto aad = wrap_aad();
    auto key = aead::open(wrapped, aad, nonce, pw_key);
    // The associated data is rebuilt from the parsed fields, so an altered salt or in-range cost
    // also ends in this error.
    if (!key.ok()) return UserError("vault.wrongPassword");
    return std::move(key).take();
}

Result<Secret> Sealed::decrypt(const Secret& data_key) const {
    auto plain = aead::open(ciphertext, aad, nonce, data_key);
    if (!plain.ok()) return UserError("vault.decryptFailed");
    return std::move(plain).take();
}

Result<Container> read_container(std::string_view bytes, ContainerKind kind) {
    using namespace format;
    // At least 133 bytes are needed, one past the body nonce. Testing the size first keeps the
    // fixed-offset reads below inside the buffer.
    if (bytes.size() <= kBodyOffset || bytes.substr(0, kMagicSize) != magic_of(kind)) return bad_file(kind);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    Envelope e;
    e.params = {get_u32(p + kMCostOffset), get_u32(p + kTCostOffset), get_u32(p + kPCostOffset)};
    // Refuses extreme costs before a derivation can spend memory or time on them.
    if (!e.params.in_range()) return UserError("vault.badKdf");
    std::memcpy(e.salt.data(), p + kSaltOffset, kSaltSize);
    std::memcpy(e.nonce.data(), p + kWrapNonceOffset, kNonceSize);
    std::memcpy(e.wrapped.data(), p + kWrappedOffset, kWrappedSize);
    // The envelope is a copy, but these spans need the caller's buffer to stay alive until decrypt
    // has run.
    Sealed s{std::span<const std::uint8_t, kHeaderSize>(p, kHeaderSize),
             std::span<const std::uint8_t, kNonceSize>(p + kBodyNonceOffset, kNonceSize),
             std::span<const std::uint8_t>(p + kBodyOffset, bytes.size() - kBodyOffset)};
    return Container{e, s};
}

Result<std::string> seal_file(std::string_view magic, const Envelope& envelope, const Secret& data_key,
                              const Secret& plaintext) {
    using namespace format;
    auto header = envelope.header(magic);
    std::array<std::uint8_t, kNonceSize> body_nonce{};
    // The data key stays the same from one sealing to the next, so the nonce has to change:
    // XChaCha20-Poly1305 must not repeat a nonce under one key.
    aead::random_fill(body_nonce);
    std::string out;
    out.reserve(kBodyOffset + plaintext.size() + kTagSize);
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    out.append(reinterpret_cast<const char*>(body_nonce.data()), body_nonce.size());
    auto sealed = aead::seal({plaintext.data(), plaintext.size()}, header, body_nonce, data_key, out);
    if (!sealed.ok()) return UserError("vault.cryptoFailed").caused_by(std::move(sealed).take_error());
    return out;
}

} // namespace qarn::vault
