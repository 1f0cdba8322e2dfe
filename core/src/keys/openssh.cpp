// OpenSSH's own private key format, "openssh-key-v1": the container, the
// passphrase ciphers and the private section. Writing is unencrypted only.
#include "keys/bcrypt_pbkdf.hpp"
#include "keys/formats.hpp"
#include "keys/kdf_limits.hpp"
#include "keys/openssl_layer.hpp"
#include "keys/sodium_layer.hpp"

#include <array>
#include <cstring>

namespace qarn::keys {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kWhat = "OpenSSH private key";
constexpr std::size_t kTagBytes = 16;

enum class CipherKind { None, Ctr, Cbc, TripleDes, Gcm, ChaCha };

struct Cipher {
    std::string_view name;
    CipherKind kind;
    std::size_t key_len;
    std::size_t iv_len;
    std::size_t block;
    bool aead() const { return kind == CipherKind::Gcm || kind == CipherKind::ChaCha; }
};

constexpr std::array<Cipher, 11> kCiphers{{
    {"none", CipherKind::None, 0, 0, 8},
    {"aes128-ctr", CipherKind::Ctr, 16, 16, 16},
    {"aes192-ctr", CipherKind::Ctr, 24, 16, 16},
    {"aes256-ctr", CipherKind::Ctr, 32, 16, 16},
    {"aes128-cbc", CipherKind::Cbc, 16, 16, 16},
    {"aes192-cbc", CipherKind::Cbc, 24, 16, 16},
    {"aes256-cbc", CipherKind::Cbc, 32, 16, 16},
    {"3des-cbc", CipherKind::TripleDes, 24, 8, 8},
    {"aes128-gcm@openssh.com", CipherKind::Gcm, 16, 12, 16},
    {"aes256-gcm@openssh.com", CipherKind::Gcm, 32, 12, 16},
    {"chacha20-poly1305@openssh.com", CipherKind::ChaCha, 64, 0, 8},
}};

const Cipher* cipher_named(std::string_view name) {
    for (const auto& c : kCiphers)
        if (c.name == name) return &c;
    return nullptr;
}

// The outer structure, viewing the decoded body.
struct Container {
    std::string_view cipher_name;
    const Cipher* cipher = nullptr; // null for a cipher we do not know
    std::string_view kdf;
    Bytes kdf_options;
    Bytes public_blob;
    Bytes section;
    Bytes tag;
};

Result<Container> parse_container(Bytes body) {
    if (body.size() < kMagic.size() || text_of(body.first(kMagic.size())) != kMagic)
        return AnyError::text("not an OpenSSH private key: bad magic");
    WireReader r(body.subspan(kMagic.size()), kWhat);
    Container c;
    // A cipher we do not know still has its container read (as a cipher
    // without tag), so such a key counts as encrypted; decoding refuses it.
    c.cipher_name = TRY(r.text());
    c.cipher = cipher_named(c.cipher_name);
    c.kdf = TRY(r.text());
    c.kdf_options = TRY(r.string());
    if (TRY(r.u32()) != 1) return AnyError::text("OpenSSH private key: the file must hold exactly one key");
    c.public_blob = TRY(r.string());
    c.section = TRY(r.string());
    if (c.cipher && c.cipher->aead()) c.tag = TRY(r.raw(kTagBytes));
    if (!r.done()) return AnyError::text("OpenSSH private key: unexpected bytes after the key");
    return c;
}

// OpenSSH's chacha20-poly1305 with sequence number 0 and no length header:
// the Poly1305 key is the first ChaCha20 block under the first 32 key
// bytes; the payload is encrypted from block 1; the tag covers the ciphertext.
Result<Secret> chacha_open(Bytes key, Bytes section, Bytes tag) {
    const std::array<std::uint8_t, 8> nonce{};
    const Secret poly_key = TRY(sodium::chacha20_stream(32, nonce, key.first(32)));
    if (!sodium::poly1305_verify(tag, section, bytes_of(poly_key)))
        return AnyError::text("OpenSSH private key: authentication failed (wrong passphrase or corrupt key)");
    Secret out(section.data(), section.size());
    TRY(sodium::chacha20_xor({out.data(), out.size()}, nonce, 1, key.first(32)));
    return out;
}

Result<Secret> derive_key(const Container& c, std::optional<std::string_view> passphrase) {
    if (c.kdf != "bcrypt") return AnyError::text("OpenSSH private key: unsupported KDF \"" + std::string(c.kdf) + "\"");
    if (!passphrase) return AnyError::text("OpenSSH private key: a passphrase is needed");
    WireReader r(c.kdf_options, "OpenSSH KDF options");
    const Bytes salt = TRY(r.string());
    const std::uint32_t rounds = TRY(r.u32());
    if (!r.done()) return r.malformed();
    TRY(limits::check_bcrypt(kWhat, rounds));
    return bcrypt_pbkdf(bytes_of(*passphrase), salt, rounds, c.cipher->key_len + c.cipher->iv_len);
}

Result<Secret> open_section(const Container& c, std::optional<std::string_view> passphrase) {
    const Cipher& cipher = *c.cipher;
    if (c.section.size() % cipher.block != 0)
        return AnyError::text("OpenSSH private key: private section is not whole cipher blocks");
    if (cipher.kind == CipherKind::None) {
        if (c.kdf != "none") return AnyError::text("OpenSSH private key: KDF without a cipher");
        return Secret(c.section.data(), c.section.size());
    }
    const Secret km = TRY(derive_key(c, passphrase));
    const Bytes key = bytes_of(km).first(cipher.key_len);
    const Bytes iv = bytes_of(km).subspan(cipher.key_len);
    using openssl::Direction;
    using openssl::Mode;
    switch (cipher.kind) {
    case CipherKind::Ctr:
        return openssl::block_cipher(Mode::AesCtr, Direction::Decrypt, key, iv, c.section);
    case CipherKind::Cbc:
        return openssl::block_cipher(Mode::AesCbc, Direction::Decrypt, key, iv, c.section);
    case CipherKind::TripleDes:
        return openssl::block_cipher(Mode::TripleDesCbc, Direction::Decrypt, key, iv, c.section);
    case CipherKind::Gcm:
        return openssl::aes_gcm_decrypt(key, iv, c.section, c.tag);
    case CipherKind::ChaCha:
        return chacha_open(key, c.section, c.tag);
    case CipherKind::None:
        break;
    }
    return AnyError::text("OpenSSH private key: unsupported cipher");
}

Result<DecodedKey> parse_section(Bytes plain, Bytes public_blob, bool encrypted, std::size_t block) {
    WireReader r(plain, kWhat);
    const std::uint32_t check1 = TRY(r.u32());
    const std::uint32_t check2 = TRY(r.u32());
    if (check1 != check2)
        return AnyError::text(encrypted ? "OpenSSH private key: wrong passphrase (check bytes differ)"
                                        : "OpenSSH private key: corrupt private section (check bytes differ)");
    const std::string_view type = TRY(r.text());
    DecodedKey key = TRY(read_private_fields(type, r));
    key.comment = std::string(TRY(r.text()));
    const Bytes pad = r.rest();
    bool pad_ok = pad.size() < block;
    for (std::size_t i = 0; pad_ok && i < pad.size(); ++i)
        pad_ok = pad[i] == i + 1;
    if (!pad_ok) return AnyError::text("OpenSSH private key: bad padding");
    if (!sodium::equal_ct(key.public_blob, public_blob))
        return AnyError::text("OpenSSH private key: public key does not match the private key");
    return key;
}

} // namespace

bool openssh_encrypted(std::string_view text) {
    auto armored = unarmor(text, kOpensshLabel);
    if (!armored) return false;
    auto c = parse_container(bytes_of(armored->body));
    return c && (!c->cipher || c->cipher->kind != CipherKind::None);
}

Result<DecodedKey> decode_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
    const Armored armored = TRY(unarmor(text, kOpensshLabel));
    const Container c = TRY(parse_container(bytes_of(armored.body)));
    if (!c.cipher)
        return AnyError::text("OpenSSH private key: unsupported cipher \"" + std::string(c.cipher_name) + "\"");
    const Secret plain = TRY(open_section(c, passphrase));
    return parse_section(bytes_of(plain), c.public_blob, c.cipher->kind != CipherKind::None, c.cipher->block);
}

Result<Secret> encode_openssh(const DecodedKey& key) {
    // Only a consistent key is written: a broken one would fail later, at login.
    WireReader fields(bytes_of(key.private_fields), "key fields");
    const DecodedKey checked = TRY(read_private_fields(algorithm_name(key.type), fields));
    if (!fields.done() || checked.public_blob != key.public_blob)
        return AnyError::text("the key's private fields do not match its public key");
    std::uint32_t check = 0;
    TRY(sodium::random_bytes(reinterpret_cast<std::uint8_t*>(&check), sizeof check));
    WireWriter section;
    section.u32(check);
    section.u32(check);
    section.string(algorithm_name(key.type));
    section.raw(bytes_of(key.private_fields));
    section.string(key.comment);
    for (std::uint8_t i = 1; section.buffer().size() % 8 != 0; ++i)
        section.raw({&i, 1});

    WireWriter body;
    body.raw(bytes_of(kMagic));
    body.string("none");
    body.string("none");
    body.string(std::string_view{});
    body.u32(1);
    body.string(key.public_blob);
    body.string(bytes_of(section.buffer()));
    return armor(kOpensshLabel, bytes_of(body.buffer()), 70);
}

} // namespace qarn::keys
