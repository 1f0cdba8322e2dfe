/*
 * Hands the manager one of two things, a usable system key store or the text saying why there is
 * none.
 */
#include "vault/startup.hpp"

#include "vault/log.hpp"

namespace qarn::vault {

VaultManager start_vault_manager(const std::filesystem::path& data_dir, KdfParams kdf, ManagerHooks hooks) {
    VaultManager::KeyStoreOrReason store;
    auto probe = OsKeyStore::init();
    if (probe.ok()) {
        store = std::make_unique<OsKeyStore>(kKeyStoreService, kKeyStoreUser);
    } else {
        std::string reason = chain_text(probe.error());
        hooks.warn("sem cofre do sistema; a senha do cofre será pedida a cada início: " + reason);
        // Moved only once the warning has used the text.
        store = std::move(reason);
    }
    return VaultManager::with_kdf(data_dir / "vault.bin", std::move(store), kdf, std::move(hooks));
}

} // namespace qarn::vault
