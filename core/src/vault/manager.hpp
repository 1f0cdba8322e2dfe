// VaultManager: the process's single vault.
//
// It knows where "vault.bin" lives, holds the open Vault while unlocked,
// remembers the data key in a KeyStore when asked, keeps the 120-second
// re-authorisation window that guards revealing secrets, and carries the
// Argon2 costs for every envelope it makes.
//
// Threading: the manager has no lock of its own. It lives in AppState behind
// the vault lock and every call below is made with that lock held, from
// start to end. Calls marked "KDF" run one Argon2id derivation (two for
// change_password; 64 MiB and 3 passes at start-up costs) on the caller's
// thread and so belong on a runtime task, not the GUI thread. Calls marked
// "store" may block on the desktop secret store (D-Bus). Calls marked
// "save" rewrite "vault.bin" (write_atomic, fsync).
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"
#include "text/uuid.hpp"
#include "vault/body.hpp"
#include "vault/kdf.hpp"
#include "vault/keystore.hpp"
#include "vault/log.hpp"
#include "vault/vault.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn::vault {

enum class VaultStatus { Missing, Locked, Unlocked };
// "missing", "locked", "unlocked".
std::string_view status_name(VaultStatus status);

enum class Remember { No, Yes };

// What a restore hands back for the caller to merge into its stores.
struct Restored {
    Tree tree;
    KnownHostsMap known_hosts;
};

// Injected time and log, so tests drive the window and read the warnings.
struct ManagerHooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::string_view)> warn = [](std::string_view message) { log_warning(message); };
};

class VaultManager {
  public:
    using Hooks = ManagerHooks;
    // The key store, or the reason text when the desktop store is unavailable.
    using KeyStoreOrReason = std::variant<std::unique_ptr<KeyStore>, std::string>;

    static constexpr std::chrono::seconds kReauthWindow{120};
    static constexpr std::size_t kMinPasswordLength = 8; // Unicode scalar values

    // Start-up: a manager for `path`; when a remembered key (exactly 32
    // bytes) opens the file, the vault is open at once (no KDF). Never
    // fails: a key that does not open the file is logged ("chave lembrada
    // não abre o cofre: ...") and left in the store; a store error on load
    // is ignored. Store.
    static VaultManager with_kdf(std::filesystem::path path, KeyStoreOrReason keystore, KdfParams kdf,
                                 Hooks hooks = {});

    VaultStatus status() const;
    // The open vault for reading and changing it (its changes save
    // themselves). "vault.locked" when the file exists, else "vault.missing".
    // The pointer is valid until the manager next locks or opens a vault.
    Result<Vault*> unlocked();

    // KDF, save, store. "vault.exists" (before the password check),
    // "vault.passwordTooShort" {n: "8"}, "vault.cryptoFailed", "file.write".
    Result<void> create(std::string_view password, Remember remember);
    // KDF, store. "vault.notLocked" (nothing at the path or already open),
    // "file.read", "vault.badFile", "vault.badKdf", "vault.wrongPassword",
    // "vault.cryptoFailed", "vault.decryptFailed".
    Result<void> unlock(std::string_view password, Remember remember);
    // Store. Drops the open vault (wiped) and the window, then deletes the
    // remembered key; its "keystore.failed" is returned with the vault
    // already locked. Also runs when locked or missing.
    Result<void> lock();

    // KDF. Opens the re-authorisation window for 120 s. "vault.locked",
    // "vault.missing", "vault.wrongPassword", "vault.cryptoFailed"; a
    // failure leaves an earlier window as it was.
    Result<void> authorize(std::string_view password);
    // Inside the window (not consumed by a reveal): a copy of the secret /
    // of the stored key. "vault.reauthRequired" (no vault, no window, or
    // expired), "vault.noSecret" / "vault.keyNotFound".
    Result<Secret> reveal_secret(const Uuid& connection_id);
    Result<StoredKey> reveal_key(const Uuid& key_id);

    // Two KDFs, save. "vault.passwordTooShort" {n: "8"} (checked first, in
    // any state), "vault.locked", "vault.missing", "vault.wrongPassword",
    // "vault.cryptoFailed", "file.write". The data key stays, so remembered
    // keys and earlier backups keep working. When the save fails the old
    // envelope is put back in memory, so the old password stays in force.
    Result<void> change_password(std::string_view current, std::string_view next);

    // A copy of the secret; nothing when locked or not stored. No error.
    std::optional<Secret> get(const Uuid& connection_id) const;
    // Ids with a secret, ascending; empty when locked.
    std::vector<Uuid> ids() const;

    // KDF (password check only). The bytes of a backup file ("QARNBAK1",
    // the vault's own envelope and data key) holding the tree, the hosts
    // and every secret and key. "vault.locked", "vault.missing",
    // "vault.wrongPassword", "vault.cryptoFailed". The caller writes them
    // (0600).
    Result<std::string> export_backup(std::string_view password, const Tree& tree, const KnownHostsMap& known_hosts);
    // KDF, maybe save and store. Opens the backup with its own password,
    // then: vault open -> merge by id (secrets, then keys) and save; file
    // present but locked -> "vault.unlockBeforeRestore"; nothing at the
    // path -> adopt the backup (its envelope, key and contents) as the new
    // vault, save, remember as asked. Other errors: "backup.badFile",
    // "vault.badKdf", "vault.wrongPassword", "vault.cryptoFailed",
    // "vault.decryptFailed", "file.write" (merged entries stay in memory;
    // a failed adoption keeps nothing). Returns the backup's tree and
    // known hosts for the caller to merge.
    Result<Restored> import_backup(std::string_view password, std::string_view bytes, Remember remember);

    // Store. Saves (Yes) or deletes (No) the remembered data key; failures
    // are logged ("cofre do sistema: ...") and not returned. Nothing
    // without a key store.
    void remember(const Secret& data_key, Remember remember);

    // Why the desktop store is unavailable (keystoreError), or null.
    const std::string* keystore_error() const;
    const KdfParams& kdf() const { return m_kdf; }
    const std::filesystem::path& path() const { return m_path; }

  private:
    VaultManager(std::filesystem::path path, KeyStoreOrReason keystore, KdfParams kdf, Hooks hooks);
    bool file_present() const;
    AnyError not_open() const;
    bool window_open() const;
    KeyStore* keystore() const;

    std::filesystem::path m_path;
    KeyStoreOrReason m_keystore;
    std::optional<Vault> m_vault;
    std::optional<std::chrono::steady_clock::time_point> m_authorized_until;
    KdfParams m_kdf;
    Hooks m_hooks;
};

} // namespace qarn::vault
