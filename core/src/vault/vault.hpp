// The open vault: its data key, its password envelope and its contents
// (connection secrets and stored SSH keys). Every change is written at once:
// the whole "vault.bin" is re-encrypted with a fresh body nonce and replaced
// through write_atomic. A failed save keeps the change in memory; the next
// successful save writes it.
//
// Not thread-safe: the caller holds the vault lock (the manager's mutex)
// for every call. Saves block on the file write; key inspection and
// generation run on the caller's thread.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "text/uuid.hpp"
#include "vault/body.hpp"
#include "vault/container.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::vault {

// A stored key as listed to the UI, without its secret parts.
struct KeyInfo {
    Uuid id;
    std::string name;
    std::string algorithm;
    std::string fingerprint;
    std::string public_key;
    bool encrypted = false;
    bool operator==(const KeyInfo&) const = default;
};
// {"id","name","algorithm","fingerprint","publicKey","encrypted"}.
json::Json key_info_json(const KeyInfo& info);

// Where the data key comes from when a vault file is opened: the password
// (through Envelope::unwrap_key) or a remembered key. Its error ends the open.
using KeySource = std::function<Result<Secret>(const Envelope&)>;
KeySource password_source(std::string_view password); // keeps a view: call open before the password dies
KeySource remembered_source(const Secret& key);       // keeps a reference likewise

class Vault {
  public:
    Vault(std::filesystem::path path, Secret key, Envelope envelope, SecretMap secrets = {}, KeyMap keys = {});

    // Reads "vault.bin" and opens it. Failures in order of the checks:
    // "file.read" {path}, "vault.badFile", "vault.badKdf", the key source's
    // error, "vault.decryptFailed", "vault.badFile" (body, legacy reader's
    // error as cause). A missing file is "file.read" too.
    static Result<Vault> open(const std::filesystem::path& path, const KeySource& source);
    // Seals the contents under the envelope and writes the file.
    // Failures: "vault.cryptoFailed", "file.write" {path}.
    Result<void> save() const;

    // Secrets. set/remove save; set saves also when nothing changed,
    // remove only when something was removed.
    Result<void> set(const Uuid& id, Secret secret);
    Result<void> remove(const std::vector<Uuid>& ids);
    std::optional<Secret> get(const Uuid& id) const;
    std::vector<Uuid> ids() const;

    // Stored keys.
    const StoredKey* key(const Uuid& id) const;
    // Sorted by lower-cased name (byte order), equal names in id order.
    std::vector<KeyInfo> keys() const;
    // "vault.keyNameRequired", "vault.keyDuplicate" {name}; saves.
    Result<Uuid> insert_key(std::string_view name, Secret pem, std::optional<Secret> passphrase, keys::KeyMeta meta);
    // Trims the text and ends it with one LF, inspects it (the keys
    // module's "key.passphraseRequired", "key.invalid", "key.exportPublic";
    // an empty passphrase counts as none), then insert_key.
    Result<Uuid> import_key(std::string_view name, std::string_view text, std::optional<std::string_view> passphrase);
    // A new Ed25519 key ("key.generate", "key.encode"), then insert_key.
    Result<Uuid> generate_key(std::string_view name, std::string_view comment);
    // "vault.keyNameRequired" (before the id), "vault.keyNotFound"; saves.
    Result<void> rename_key(const Uuid& id, std::string_view name);
    // Saves when a key was removed; an unknown id does nothing.
    Result<void> delete_key(const Uuid& id);

    // Restores merge into the open vault: replace by id, secrets first. Saves.
    Result<void> merge(SecretMap secrets, KeyMap keys);

    const std::filesystem::path& path() const { return m_path; }
    const Secret& data_key() const { return m_key; }
    const Envelope& envelope() const { return m_envelope; }
    void set_envelope(const Envelope& e) { m_envelope = e; }
    const SecretMap& secrets() const { return m_secrets; }
    const KeyMap& stored_keys() const { return m_keys; }

  private:
    std::filesystem::path m_path;
    Secret m_key;
    Envelope m_envelope;
    SecretMap m_secrets;
    KeyMap m_keys;
};

} // namespace qarn::vault
