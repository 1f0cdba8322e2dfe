// The set-up hook: opens the persistent stores and registers the managed
// states, before the first command is served.
#pragma once

#include "error/result.hpp"
#include "lib/data_dir.hpp"
#include "lib/states.hpp"
#include "shell/shell.hpp"
#include "vault/manager.hpp"

#include <functional>

namespace qarn::app {

// Builds the vault manager for the data folder. The default probes the
// desktop secret store (a warning when it is unavailable) and opens the
// vault at once with a remembered key; it never fails.
using VaultStarter = std::function<vault::VaultManager(const std::filesystem::path& data_dir)>;
vault::VaultManager start_vault(const std::filesystem::path& data_dir);

// GUI thread, once. A failure stops the start (the shell prints "Failed to
// setup app: error encountered during setup hook: " and the error's text);
// nothing is registered after the failing step and no file is changed.
// Blocks on file reads.
Result<void> setup_app(States& states, shell::Services& services, const DataDirEnv& env,
                       const VaultStarter& vault_starter = start_vault);

} // namespace qarn::app
