// The key formats behind decode(), internal to the keys module.
#pragma once

#include "keys/keys.hpp"
#include "keys/wire.hpp"

namespace qarn::keys {

// The key type of an SSH algorithm name; unknown names fail.
Result<KeyType> key_type_named(std::string_view name);
// Reads the private fields of a key of the named type in OpenSSH's private
// section order, checks them and returns the key (without comment).
Result<DecodedKey> read_private_fields(std::string_view type_name, WireReader& r);

// OpenSSH "openssh-key-v1".
constexpr std::string_view kOpensshLabel = "OPENSSH PRIVATE KEY";
bool openssh_encrypted(std::string_view text);
Result<DecodedKey> decode_openssh(std::string_view text, std::optional<std::string_view> passphrase);

// PEM keys read by OpenSSL.
Result<DecodedKey> decode_pem(std::string_view text, std::optional<std::string_view> passphrase);

// PuTTY ".ppk" version 2 and 3.
bool looks_ppk(std::string_view text);
bool ppk_encrypted(std::string_view text);
Result<DecodedKey> decode_ppk(std::string_view text, std::optional<std::string_view> passphrase);

} // namespace qarn::keys
