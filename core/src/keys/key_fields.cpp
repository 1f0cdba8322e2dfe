// Checking the private fields of each key type and deriving the public blob
// from them, so every format ends in the same canonical DecodedKey.
#include "keys/formats.hpp"
#include "keys/sodium_layer.hpp"

namespace qarn::keys {

namespace {

bool valid_mpint(Bytes b) { return b.empty() || (b[0] & 0x80) == 0; }

std::string_view curve_of(KeyType t) {
    switch (t) {
    case KeyType::EcdsaP256:
        return "nistp256";
    case KeyType::EcdsaP384:
        return "nistp384";
    default:
        return "nistp521";
    }
}

std::size_t point_size(KeyType t) {
    switch (t) {
    case KeyType::EcdsaP256:
        return 65;
    case KeyType::EcdsaP384:
        return 97;
    default:
        return 133;
    }
}

Result<void> read_ed25519(WireReader& r, WireWriter& pub) {
    const Bytes pk = TRY(r.string());
    const Bytes sk = TRY(r.string());
    if (pk.size() != 32 || sk.size() != 64) return AnyError::text("Ed25519 key: wrong field sizes");
    auto pair = TRY(sodium::ed25519_from_seed(sk.first(32)));
    if (!sodium::equal_ct(pk, pair.public_key) || !sodium::equal_ct(sk.subspan(32), pk))
        return AnyError::text("Ed25519 key: the public key does not match the private key");
    pub.string(pk);
    return ok();
}

Result<void> read_rsa(WireReader& r, WireWriter& pub) {
    Bytes f[6]; // n, e, d, iqmp, p, q
    for (auto& field : f) {
        field = TRY(r.string());
        if (!valid_mpint(field)) return AnyError::text("RSA key: negative number");
    }
    if (f[0].empty() || f[1].empty() || f[2].empty() || f[4].empty() || f[5].empty())
        return AnyError::text("RSA key: empty number");
    pub.string(f[1]);
    pub.string(f[0]);
    return ok();
}

Result<void> read_ecdsa(KeyType type, WireReader& r, WireWriter& pub) {
    const std::string_view curve = TRY(r.text());
    const Bytes point = TRY(r.string());
    const Bytes d = TRY(r.string());
    if (curve != curve_of(type)) return AnyError::text("ECDSA key: curve does not match the key type");
    if (point.size() != point_size(type) || point[0] != 0x04)
        return AnyError::text("ECDSA key: public point is not an uncompressed point of the curve");
    if (d.empty() || !valid_mpint(d)) return AnyError::text("ECDSA key: bad private scalar");
    pub.string(curve);
    pub.string(point);
    return ok();
}

} // namespace

Result<KeyType> key_type_named(std::string_view name) {
    for (KeyType t : {KeyType::Ed25519, KeyType::Rsa, KeyType::EcdsaP256, KeyType::EcdsaP384, KeyType::EcdsaP521})
        if (algorithm_name(t) == name) return t;
    return AnyError::text("unsupported key type \"" + std::string(name) + "\"");
}

Result<DecodedKey> read_private_fields(std::string_view type_name, WireReader& r) {
    DecodedKey key;
    key.type = TRY(key_type_named(type_name));
    const Bytes before = r.rest();
    WireWriter pub;
    pub.string(type_name);
    switch (key.type) {
    case KeyType::Ed25519:
        TRY(read_ed25519(r, pub));
        break;
    case KeyType::Rsa:
        TRY(read_rsa(r, pub));
        break;
    default:
        TRY(read_ecdsa(key.type, r, pub));
        break;
    }
    const Bytes fields = before.first(before.size() - r.rest().size());
    key.private_fields = Secret(fields.data(), fields.size());
    key.public_blob = pub.take_public();
    return key;
}

} // namespace qarn::keys
