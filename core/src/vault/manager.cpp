/*
 * Runs the life cycle of the process's vault. An engaged m_vault means unlocked; otherwise the
 * presence of the file at m_path separates locked from missing. create, unlock and an adopting
 * import_backup build a local Vault and move it into m_vault after the steps that can fail, while
 * lock empties it. authorize, change_password and export_backup check the password by unwrapping
 * the data key and dropping the result. authorize also sets the deadline that the reveal calls
 * compare with the injected clock.
 */
#include "vault/manager.hpp"

#include "text/unicode.hpp"
#include "vault/aead.hpp"
#include "vault/log.hpp"

namespace qarn::vault {

namespace {

Result<void> check_password_length(std::string_view password) {
    // Counts scalar values, not bytes: four two-byte letters make 8 bytes of UTF-8 but count as 4
    // and are refused.
    if (text::scalar_count(password) < VaultManager::kMinPasswordLength)
        return UserError("vault.passwordTooShort").with("n", std::to_string(VaultManager::kMinPasswordLength));
    return ok();
}

} // namespace

std::string_view status_name(VaultStatus status) {
    switch (status) {
    case VaultStatus::Missing:
        return "missing";
    case VaultStatus::Locked:
        return "locked";
    case VaultStatus::Unlocked:
        return "unlocked";
    }
    return "missing";
}

VaultManager::VaultManager(std::filesystem::path path, KeyStoreOrReason keystore, KdfParams kdf, Hooks hooks)
    : m_path(std::move(path)), m_keystore(std::move(keystore)), m_kdf(kdf), m_hooks(std::move(hooks)) {}

VaultManager VaultManager::with_kdf(std::filesystem::path path, KeyStoreOrReason keystore, KdfParams kdf, Hooks hooks) {
    VaultManager m(std::move(path), std::move(keystore), kdf, std::move(hooks));
    KeyStore* store = m.keystore();
    if (!m.file_present() || store == nullptr) return m;
    auto loaded = store->load();
    if (!loaded.ok() || !loaded.value()) return m; // nothing remembered (or unreadable): stay locked
    const Secret& key = *loaded.value();
    // An entry of the wrong length is not tried as a key; it becomes an error so that it takes the
    // same warning path below as a key that fails to open the file.
    auto opened = key.size() == format::kKeySize ? Vault::open(m.m_path, remembered_source(key))
                                                 : Result<Vault>(UserError("vault.badFile"));
    if (opened.ok())
        m.m_vault.emplace(std::move(opened).take());
    else
        m.m_hooks.warn("chave lembrada não abre o cofre: " + chain_text(opened.error()));
    return m;
}

KeyStore* VaultManager::keystore() const {
    // Null covers both a variant holding the reason text and an empty pointer; callers take it as
    // having nowhere to remember the key.
    const auto* store = std::get_if<std::unique_ptr<KeyStore>>(&m_keystore);
    return store != nullptr ? store->get() : nullptr;
}

const std::string* VaultManager::keystore_error() const { return std::get_if<std::string>(&m_keystore); }

bool VaultManager::file_present() const {
    std::error_code ec;
    // Links are not followed, so a dangling symlink counts as present. So does a path whose status
    // can't be read, which makes create refuse instead of writing over something it could not see.
    return std::filesystem::symlink_status(m_path, ec).type() != std::filesystem::file_type::not_found;
}

VaultStatus VaultManager::status() const {
    if (m_vault) return VaultStatus::Unlocked;
    return file_present() ? VaultStatus::Locked : VaultStatus::Missing;
}

AnyError VaultManager::not_open() const { return UserError(file_present() ? "vault.locked" : "vault.missing"); }

Result<Vault*> VaultManager::unlocked() {
    if (!m_vault) return not_open();
    return &*m_vault;
}

Result<void> VaultManager::create(std::string_view password, Remember remember) {
    if (m_vault || file_present()) return UserError("vault.exists");
    TRY(check_password_length(password));
    Secret key = aead::random_key();
    Envelope envelope = TRY(Envelope::seal(password, key, m_kdf));
    Vault vault(m_path, std::move(key), envelope);
    // Saving comes before remembering and opening, so a failed write leaves no new key in the
    // store and m_vault still empty.
    TRY(vault.save());
    this->remember(vault.data_key(), remember);
    m_vault.emplace(std::move(vault));
    return ok();
}

Result<void> VaultManager::unlock(std::string_view password, Remember remember) {
    if (status() != VaultStatus::Locked) return UserError("vault.notLocked");
    Vault vault = TRY(Vault::open(m_path, password_source(password)));
    // Reached once the password has opened the file, so a mistyped one leaves the remembered key
    // alone.
    this->remember(vault.data_key(), remember);
    m_vault.emplace(std::move(vault));
    return ok();
}

Result<void> VaultManager::lock() {
    m_vault.reset();
    // Without this, unlocking again within the 120 seconds would find the old window still open.
    m_authorized_until.reset();
    if (KeyStore* store = keystore()) return store->remove();
    return ok();
}

void VaultManager::remember(const Secret& data_key, Remember remember) {
    KeyStore* store = keystore();
    if (store == nullptr) return;
    // Remember::No is an active choice: it deletes a key saved by an earlier call.
    auto r = remember == Remember::Yes ? store->save(data_key) : store->remove();
    if (!r.ok()) m_hooks.warn("cofre do sistema: " + chain_text(r.error()));
}

Result<void> VaultManager::authorize(std::string_view password) {
    Vault* vault = TRY(unlocked());
    // Run for its verdict alone. A failure returns here, before the deadline is touched.
    TRY(vault->envelope().unwrap_key(password));
    // A repeated call replaces the deadline and does not add to it: authorising at 0 s and again
    // at 100 s closes the window at 220 s.
    m_authorized_until = m_hooks.now() + kReauthWindow;
    return ok();
}

// The comparison is strict, so the window is shut at exactly 120 s. Testing m_vault here is what
// lets both reveal calls dereference it unchecked.
bool VaultManager::window_open() const { return m_vault && m_authorized_until && m_hooks.now() < *m_authorized_until; }

Result<Secret> VaultManager::reveal_secret(const Uuid& connection_id) {
    if (!window_open()) return UserError("vault.reauthRequired");
    auto secret = m_vault->get(connection_id);
    if (!secret) return UserError("vault.noSecret");
    return std::move(*secret);
}

Result<StoredKey> VaultManager::reveal_key(const Uuid& key_id) {
    if (!window_open()) return UserError("vault.reauthRequired");
    const StoredKey* key = m_vault->key(key_id);
    if (key == nullptr) return UserError("vault.keyNotFound");
    return key->clone();
}

Result<void> VaultManager::change_password(std::string_view current, std::string_view next) {
    TRY(check_password_length(next));
    Vault* vault = TRY(unlocked());
    TRY(vault->envelope().unwrap_key(current));
    // Wraps the same data key under the manager's costs, which may differ from those in the
    // current envelope.
    Envelope fresh = TRY(Envelope::seal(next, vault->data_key(), m_kdf));
    // Copied before set_envelope overwrites it, for the rollback below.
    Envelope previous = vault->envelope();
    vault->set_envelope(fresh);
    auto saved = vault->save();
    // The user is told the change failed, so the old password must stay the
    // one that the next unrelated save writes.
    if (!saved.ok()) vault->set_envelope(previous);
    return saved;
}

std::optional<Secret> VaultManager::get(const Uuid& connection_id) const {
    if (!m_vault) return std::nullopt;
    return m_vault->get(connection_id);
}

std::vector<Uuid> VaultManager::ids() const { return m_vault ? m_vault->ids() : std::vector<Uuid>{}; }

Result<std::string> VaultManager::export_backup(std::string_view password, const Tree& tree,
                                                const KnownHostsMap& known_hosts) {
    Vault* vault = TRY(unlocked());
    TRY(vault->envelope().unwrap_key(password));
    Secret plain = write_backup(tree, known_hosts, vault->secrets(), vault->stored_keys());
    // The envelope is reused as it is, so the backup opens with the password in force at export,
    // even after a later change.
    return seal_file(format::kBackupMagic, vault->envelope(), vault->data_key(), plain);
}

Result<Restored> VaultManager::import_backup(std::string_view password, std::string_view bytes, Remember remember) {
    Container container = TRY(read_container(bytes, ContainerKind::Backup));
    // The password is checked against the backup's envelope, not the open vault's, and the two may
    // differ.
    Secret key = TRY(container.envelope.unwrap_key(password));
    Secret plain = TRY(container.sealed.decrypt(key));
    Backup backup = TRY(read_backup(plain));
    Restored restored{std::move(backup.tree), std::move(backup.known_hosts)};
    if (m_vault) {
        // Merged entries join the open vault under its own data key; the backup's key is dropped
        // and the remember choice has no effect on this path.
        TRY(m_vault->merge(std::move(backup.secrets), std::move(backup.keys)));
        return restored;
    }
    // Tested after the backup has been decrypted and parsed, so a wrong password or damaged file
    // is reported ahead of a locked vault.
    if (file_present()) return UserError("vault.unlockBeforeRestore");
    Vault adopted(m_path, std::move(key), container.envelope, std::move(backup.secrets), std::move(backup.keys));
    // As in create, the adopted vault stays local until it is on disk.
    TRY(adopted.save());
    this->remember(adopted.data_key(), remember);
    m_vault.emplace(std::move(adopted));
    return restored;
}

} // namespace qarn::vault
