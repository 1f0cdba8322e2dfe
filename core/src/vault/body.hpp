// The plaintext bodies of the two containers and the stored-key record.
//
// Bodies are compact JSON written straight into wiped buffers, so no
// unwiped copy of a secret is left behind by the writer. Readers go through
// the strict JSON reader (duplicate members refused), ignore unknown
// members, and wipe every string of the parsed document afterwards.
#pragma once

#include "error/result.hpp"
#include "keys/keys.hpp"
#include "model/model.hpp"
#include "text/secret.hpp"
#include "text/uuid.hpp"

#include <map>
#include <optional>
#include <string>

namespace qarn::vault {

// One SSH private key kept in the vault.
struct StoredKey {
    std::string name;                 // trimmed label
    Secret pem;                       // the key text as stored
    std::optional<Secret> passphrase; // as the user gave it
    keys::KeyMeta meta;               // computed when the key was added

    StoredKey clone() const;
};

using SecretMap = std::map<Uuid, Secret>; // connection id -> secret, id order
using KeyMap = std::map<Uuid, StoredKey>; // key id -> key, id order
// Trusted SSH host keys: "host:port" -> key text, in key order (KnownHosts::Entries).
using KnownHostsMap = std::map<std::string, std::string>;

struct VaultData {
    SecretMap secrets;
    KeyMap keys;
};

struct Backup {
    Tree tree; // the connection tree, embedded compactly
    KnownHostsMap known_hosts;
    SecretMap secrets;
    KeyMap keys;
};

// {"secrets":{..},"keys":{..}}, both maps in id order.
Secret write_vault_data(const SecretMap& secrets, const KeyMap& keys);
// The current form, else the legacy form (an object mapping connection ids
// to secrets, no keys). Failure: "vault.badFile" caused by the legacy
// reader's error.
Result<VaultData> read_vault_data(const Secret& plain);

// {"tree":..,"knownHosts":..,"secrets":..,"keys":..}.
Secret write_backup(const Tree& tree, const KnownHostsMap& known_hosts, const SecretMap& secrets, const KeyMap& keys);
// Failure: "backup.badFile" caused by the reader's error. No legacy form.
Result<Backup> read_backup(const Secret& plain);

SecretMap clone_secrets(const SecretMap& secrets);
KeyMap clone_keys(const KeyMap& keys);

} // namespace qarn::vault
