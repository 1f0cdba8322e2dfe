// The vault's part of the set-up hook.
#pragma once

#include "vault/manager.hpp"

#include <filesystem>

namespace qarn::vault {

// Probes the desktop secret store (OsKeyStore::init); when it is
// unavailable, logs "sem cofre do sistema; a senha do cofre será pedida a
// cada início: " and the reason in its long text form, and keeps that
// reason as the manager's keystoreError. Then builds the manager on
// data_dir/"vault.bin" (service "com.qarnvale.app", user "vault-key"),
// which opens the vault at once when a remembered key fits. Never fails.
// Runs on the GUI thread during set-up; blocks on D-Bus and the file read.
VaultManager start_vault_manager(const std::filesystem::path& data_dir, KdfParams kdf = KdfParams::startup(),
                                 ManagerHooks hooks = {});

} // namespace qarn::vault
