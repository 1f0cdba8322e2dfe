// PEM keys (PKCS#1, SEC1, PKCS#8) read by OpenSSL, turned into the OpenSSH
// private field layout.
#include "keys/formats.hpp"
#include "keys/kdf_limits.hpp"
#include "keys/openssl_layer.hpp"
#include "keys/sodium_layer.hpp"

namespace qarn::keys {

namespace {

Secret rsa_fields(const openssl::PemKey& k) {
    WireWriter w;
    for (const Secret* n : {&k.n, &k.e, &k.d, &k.iqmp, &k.p, &k.q})
        w.mpint(bytes_of(*n));
    return w.take();
}

Result<Secret> ed25519_fields(const openssl::PemKey& k) {
    const auto pair = TRY(sodium::ed25519_from_seed(bytes_of(k.seed)));
    WireWriter w;
    w.string(pair.public_key);
    w.string(bytes_of(pair.secret_key));
    return w.take();
}

Secret ec_fields(const openssl::PemKey& k, std::string_view curve) {
    WireWriter w;
    w.string(curve);
    w.string(k.ec_point);
    w.mpint(bytes_of(k.ec_private));
    return w.take();
}

constexpr std::string_view kEncryptedPkcs8 = "ENCRYPTED PRIVATE KEY";
constexpr std::string_view kWhat = "encrypted PKCS#8 key";

// OpenSSL derives the key of an encrypted PKCS#8 block with the costs the
// block states; every such block in the text is checked before OpenSSL is
// called, whichever of them OpenSSL would pick. One we cannot read is refused.
Result<void> check_pkcs8_costs(std::string_view text) {
    const std::string begin = "-----BEGIN " + std::string(kEncryptedPkcs8) + "-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        const Armored block = TRY(unarmor(text.substr(at), kEncryptedPkcs8));
        const openssl::Pkcs8Kdf kdf = TRY(openssl::pkcs8_kdf(bytes_of(block.body)));
        switch (kdf.kind) {
        case openssl::Pkcs8Kdf::Kind::Pbkdf2:
        case openssl::Pkcs8Kdf::Kind::Pbes1:
            TRY(limits::check_pbkdf2(kWhat, kdf.iterations));
            break;
        case openssl::Pkcs8Kdf::Kind::Scrypt:
            TRY(limits::check_scrypt(kWhat, kdf.n, kdf.r, kdf.p));
            break;
        }
    }
    return ok();
}

} // namespace

Result<DecodedKey> decode_pem(std::string_view text, std::optional<std::string_view> passphrase) {
    TRY(check_pkcs8_costs(text));
    const openssl::PemKey k = TRY(openssl::decode_private_key(text, passphrase));
    Secret fields;
    std::string_view type;
    switch (k.kind) {
    case openssl::PemKey::Kind::Rsa:
        type = "ssh-rsa";
        fields = rsa_fields(k);
        break;
    case openssl::PemKey::Kind::Ed25519:
        type = "ssh-ed25519";
        fields = TRY(ed25519_fields(k));
        break;
    case openssl::PemKey::Kind::Ec: {
        const KeyType t = k.curve_bits == 256   ? KeyType::EcdsaP256
                          : k.curve_bits == 384 ? KeyType::EcdsaP384
                                                : KeyType::EcdsaP521;
        type = algorithm_name(t);
        fields = ec_fields(k, type.substr(type.size() - 8)); // "nistpNNN"
        break;
    }
    }
    WireReader r(bytes_of(fields), "PEM private key");
    DecodedKey key = TRY(read_private_fields(type, r));
    if (!r.done()) return r.malformed();
    return key;
}

} // namespace qarn::keys
