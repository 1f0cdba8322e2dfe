#include "keys/keys.hpp"

#include "json/read.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace qarn::keys {

namespace {
AnyError not_yet() { return AnyError::text("the keys module is not built yet"); }
} // namespace

std::string_view algorithm_name(KeyType type) {
    switch (type) {
    case KeyType::Ed25519: return "ssh-ed25519";
    case KeyType::Rsa: return "ssh-rsa";
    case KeyType::EcdsaP256: return "ecdsa-sha2-nistp256";
    case KeyType::EcdsaP384: return "ecdsa-sha2-nistp384";
    case KeyType::EcdsaP521: return "ecdsa-sha2-nistp521";
    }
    return "unknown";
}

bool is_encrypted(std::string_view text) { return text.find("ENCRYPTED") != std::string_view::npos; }

Result<DecodedKey> decode(std::string_view, std::optional<std::string_view>) { return not_yet(); }

Result<Inspection> inspect(std::string_view, std::optional<std::string_view>) {
    return UserError("key.invalid").caused_by(not_yet());
}

std::string fingerprint_sha256(std::span<const std::uint8_t>) { return "SHA256:"; }

Result<std::string> public_key_line(const DecodedKey&) { return not_yet(); }

Result<GeneratedKey> generate_ed25519(std::string_view) {
    return UserError("key.generate").caused_by(not_yet());
}

Result<Secret> encode_openssh(const DecodedKey&) { return not_yet(); }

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
