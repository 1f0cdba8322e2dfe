/*
 * Keeps secrets and SSH keys in two maps in memory and mirrors them to one encrypted file. Opening
 * goes one way: read the bytes, parse the container, get the data key from a KeySource, decrypt,
 * split the body into the two maps. Methods that change a map do so first and then call save,
 * which writes both maps whole. Imported and generated keys both end in insert_key, where the name
 * and fingerprint checks sit.
 */
#include "vault/vault.hpp"

#include "store/atomic_file.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qarn::vault {

json::Json key_info_json(const KeyInfo& info) {
    json::Json j = json::Json::object();
    j["id"] = info.id.str();
    j["name"] = info.name;
    j["algorithm"] = info.algorithm;
    j["fingerprint"] = info.fingerprint;
    j["publicKey"] = info.public_key;
    j["encrypted"] = info.encrypted;
    return j;
}

KeySource password_source(std::string_view password) {
    return [password](const Envelope& e) { return e.unwrap_key(password); };
}

KeySource remembered_source(const Secret& key) {
    // A clone gives the opened vault a key of its own and leaves the caller's in place.
    return [&key](const Envelope&) -> Result<Secret> { return key.clone(); };
}

// Only fills the members; nothing reaches the disk until save is called.
Vault::Vault(std::filesystem::path path, Secret key, Envelope envelope, SecretMap secrets, KeyMap keys)
    : m_path(std::move(path)), m_key(std::move(key)), m_envelope(envelope), m_secrets(std::move(secrets)),
      m_keys(std::move(keys)) {}

Result<Vault> Vault::open(const std::filesystem::path& path, const KeySource& source) {
    auto bytes = TRY(read_file_if_exists(path));
    // A missing file arrives as an empty optional, not as an error, so the ENOENT cause is
    // supplied here.
    if (!bytes) return UserError("file.read").with("path", path).caused_by(AnyError::from_errno(ENOENT));
    auto container = TRY(read_container(*bytes, ContainerKind::Vault));
    // The container is parsed first because a password source needs its envelope to unwrap the
    // key.
    Secret key = TRY(source(container.envelope));
    Secret plain = TRY(container.sealed.decrypt(key));
    VaultData data = TRY(read_vault_data(plain));
    return Vault(path, std::move(key), container.envelope, std::move(data.secrets), std::move(data.keys));
}

Result<void> Vault::save() const {
    Secret plain = write_vault_data(m_secrets, m_keys);
    std::string sealed = TRY(seal_file(format::kVaultMagic, m_envelope, m_key, plain));
    return write_atomic(m_path, sealed);
}

Result<void> Vault::set(const Uuid& id, Secret secret) {
    m_secrets.insert_or_assign(id, std::move(secret));
    return save();
}

Result<void> Vault::remove(const std::vector<Uuid>& ids) {
    bool removed = false;
    // Each id is erased even after a hit, since |= does not short-circuit; the whole list then
    // costs one write at most.
    for (const Uuid& id : ids)
        removed |= m_secrets.erase(id) > 0;
    if (!removed) return ok();
    return save();
}

std::optional<Secret> Vault::get(const Uuid& id) const {
    auto it = m_secrets.find(id);
    if (it == m_secrets.end()) return std::nullopt;
    return it->second.clone();
}

std::vector<Uuid> Vault::ids() const {
    std::vector<Uuid> out;
    out.reserve(m_secrets.size());
    for (const auto& entry : m_secrets)
        out.push_back(entry.first);
    return out;
}

// The pointer leads into m_keys: do not use it after that key is deleted.
const StoredKey* Vault::key(const Uuid& id) const {
    auto it = m_keys.find(id);
    return it == m_keys.end() ? nullptr : &it->second;
}

std::vector<KeyInfo> Vault::keys() const {
    // Holds the lower-cased name so it is computed once per key, not at each comparison; "b" and
    // "A" list as "A", "b".
    struct Row {
        std::string lower;
        KeyInfo info;
    };
    std::vector<Row> rows;
    rows.reserve(m_keys.size());
    for (const auto& [id, k] : m_keys)
        rows.push_back({text::to_lower(k.name),
                        {id, k.name, k.meta.algorithm, k.meta.fingerprint, k.meta.public_key, k.meta.encrypted}});
    // std::string compares as unsigned bytes (char_traits<char>::lt), and
    // the map already gave id order for the stable sort to keep.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lower < b.lower; });
    std::vector<KeyInfo> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.push_back(std::move(r.info));
    return out;
}

Result<Uuid> Vault::insert_key(std::string_view name, Secret pem, std::optional<Secret> passphrase,
                               keys::KeyMeta meta) {
    // pem and passphrase are owned here and wiped on every early return.
    std::string trimmed = text::trim_copy(name);
    if (trimmed.empty()) return UserError("vault.keyNameRequired");
    // Duplicates are found by fingerprint, not by name, and the error names the key already
    // stored. Two different keys may share a name.
    for (const auto& entry : m_keys)
        if (entry.second.meta.fingerprint == meta.fingerprint)
            return UserError("vault.keyDuplicate").with("name", entry.second.name);
    Uuid id = Uuid::v4();
    // emplace would leave an existing entry as it is and drop the new key, so the id must be free
    // first.
    while (m_keys.contains(id))
        id = Uuid::v4();
    m_keys.emplace(id, StoredKey{std::move(trimmed), std::move(pem), std::move(passphrase), std::move(meta)});
    TRY(save());
    return id;
}

Result<Uuid> Vault::import_key(std::string_view name, std::string_view text,
                               std::optional<std::string_view> passphrase) {
    Secret normalised(text::trim(text));
    normalised.append("\n");
    // Done before the inspection, so that an empty passphrase is neither tried nor stored.
    if (passphrase && passphrase->empty()) passphrase.reset();
    auto inspection = TRY(keys::inspect(normalised.view(), passphrase));
    std::optional<Secret> stored_passphrase;
    if (passphrase) stored_passphrase.emplace(*passphrase);
    return insert_key(name, std::move(normalised), std::move(stored_passphrase), std::move(inspection.meta));
}

Result<Uuid> Vault::generate_key(std::string_view name, std::string_view comment) {
    auto generated = TRY(keys::generate_ed25519(comment));
    return insert_key(name, std::move(generated.text), std::nullopt, std::move(generated.meta));
}

Result<void> Vault::rename_key(const Uuid& id, std::string_view name) {
    std::string trimmed = text::trim_copy(name);
    if (trimmed.empty()) return UserError("vault.keyNameRequired");
    auto it = m_keys.find(id);
    if (it == m_keys.end()) return UserError("vault.keyNotFound");
    it->second.name = std::move(trimmed);
    return save();
}

Result<void> Vault::delete_key(const Uuid& id) {
    // An erase count of zero means nothing changed, so the file is not rewritten.
    if (m_keys.erase(id) == 0) return ok();
    return save();
}

// Entries whose ids are not in the arguments stay. The single save after both loops puts secrets
// and keys in the same write.
Result<void> Vault::merge(SecretMap secrets, KeyMap keys) {
    for (auto& [id, s] : secrets)
        m_secrets.insert_or_assign(id, std::move(s));
    for (auto& [id, k] : keys)
        m_keys.insert_or_assign(id, std::move(k));
    return save();
}

} // namespace qarn::vault
