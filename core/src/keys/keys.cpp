#include "keys/keys.hpp"

#include "keys/formats.hpp"
#include "keys/sodium_layer.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace qarn::keys {

std::string_view algorithm_name(KeyType type) {
    switch (type) {
    case KeyType::Ed25519:
        return "ssh-ed25519";
    case KeyType::Rsa:
        return "ssh-rsa";
    case KeyType::EcdsaP256:
        return "ecdsa-sha2-nistp256";
    case KeyType::EcdsaP384:
        return "ecdsa-sha2-nistp384";
    case KeyType::EcdsaP521:
        return "ecdsa-sha2-nistp521";
    }
    return "unknown";
}

bool is_encrypted(std::string_view text) {
    return text.find("ENCRYPTED") != std::string_view::npos || openssh_encrypted(text) || ppk_encrypted(text);
}

Result<DecodedKey> decode(std::string_view text, std::optional<std::string_view> passphrase) {
    if (text.find("-----BEGIN " + std::string(kOpensshLabel) + "-----") != std::string_view::npos)
        return decode_openssh(text, passphrase);
    if (looks_ppk(text)) return decode_ppk(text, passphrase);
    if (text.find("-----BEGIN ") != std::string_view::npos) return decode_pem(text, passphrase);
    return AnyError::text("not a private key: no OpenSSH, PEM or PuTTY key found");
}

Result<Inspection> inspect(std::string_view text, std::optional<std::string_view> passphrase) {
    const bool encrypted = is_encrypted(text);
    auto decoded = decode(text, passphrase);
    if (!decoded) {
        if (encrypted && !passphrase) return UserError("key.passphraseRequired");
        return UserError("key.invalid").caused_by(std::move(decoded).take_error());
    }
    Inspection out{std::move(decoded).take(), {}};
    out.meta.algorithm = std::string(algorithm_name(out.key.type));
    out.meta.fingerprint = fingerprint_sha256(out.key.public_blob);
    out.meta.public_key = TRY(public_key_line(out.key).code("key.exportPublic"));
    out.meta.encrypted = encrypted;
    return out;
}

std::string fingerprint_sha256(std::span<const std::uint8_t> public_blob) {
    const auto digest = sodium::sha256(public_blob);
    return "SHA256:" + sodium::base64(digest, false);
}

Result<std::string> public_key_line(const DecodedKey& key) {
    WireReader r(key.public_blob, "public key");
    const std::string_view name = algorithm_name(key.type);
    auto type = r.text();
    if (!type || *type != name) return AnyError::text("the public key blob is not a " + std::string(name) + " key");
    std::string line = std::string(name) + " " + sodium::base64(key.public_blob, true);
    if (!key.comment.empty()) line += " " + key.comment;
    return line;
}

namespace {

Result<DecodedKey> new_ed25519(std::string_view comment) {
    Secret seed(32);
    TRY(sodium::random_bytes(seed.data(), seed.size()));
    const auto pair = TRY(sodium::ed25519_from_seed(bytes_of(seed)));
    DecodedKey key;
    key.type = KeyType::Ed25519;
    WireWriter fields;
    fields.string(pair.public_key);
    fields.string(bytes_of(pair.secret_key));
    key.private_fields = fields.take();
    WireWriter pub;
    pub.string(algorithm_name(KeyType::Ed25519));
    pub.string(pair.public_key);
    key.public_blob = pub.take_public();
    key.comment = std::string(comment);
    return key;
}

} // namespace

Result<GeneratedKey> generate_ed25519(std::string_view comment) {
    const DecodedKey key = TRY(new_ed25519(comment).code("key.generate"));
    Secret text = TRY(encode_openssh(key).code("key.encode"));
    Inspection inspected = TRY(inspect(text.view(), std::nullopt));
    return GeneratedKey{std::move(text), std::move(inspected.meta)};
}

Result<Secret> login_key_text(std::string_view text, std::optional<std::string_view> passphrase) {
    const DecodedKey key = TRY(decode(text, passphrase));
    return encode_openssh(key);
}

json::Json key_meta_json(const KeyMeta& meta) {
    json::Json j = json::Json::object();
    j["algorithm"] = meta.algorithm;
    j["fingerprint"] = meta.fingerprint;
    j["publicKey"] = meta.public_key;
    j["encrypted"] = meta.encrypted;
    return j;
}

Result<KeyMeta> read_key_meta(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct KeyMeta"));
    KeyMeta meta;
    meta.algorithm = TRY(json::read_string(*TRY(obj.require("algorithm"))));
    meta.fingerprint = TRY(json::read_string(*TRY(obj.require("fingerprint"))));
    meta.public_key = TRY(json::read_string(*TRY(obj.require("publicKey"))));
    meta.encrypted = TRY(json::read_bool(*TRY(obj.require("encrypted"))));
    return meta;
}

} // namespace qarn::keys
