/*
 * Opens the files kept in the data folder and hands the resulting states to the registry from
 * which commands fetch them by type. Each step that can fail is finished before its state is
 * registered, and the first failure ends the set-up with its error. Clearing old temporary folders
 * is left to a background task, so the start does not wait for it.
 */
#include "lib/setup.hpp"

#include "known_hosts/known_hosts.hpp"
#include "lib/app_state.hpp"
#include "lib/copilot_state.hpp"
#include "lib/local_state.hpp"
#include "rdp/config_folder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/log.hpp"
#include "snippets/snippets.hpp"
#include "store/atomic_file.hpp"
#include "store/store.hpp"
#include "tools/log_flush.hpp"
#include "tools/tools_state.hpp"
#include "vault/startup.hpp"

namespace qarn::app {
namespace {

constexpr std::string_view kModule = "qarn_app_lib";

// The vault starter comes last, so a store or trust file that cannot be opened ends the start
// before the vault is touched.
Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& dir, const VaultStarter& start) {
    Store store = TRY(Store::open(dir / "connections.json"));
    KnownHosts known_hosts = TRY(KnownHosts::open(dir / "known_hosts.json"));
    // The same type as the SSH host list but a file of its own, so trust given to a desktop never
    // counts for an SSH host.
    KnownHosts rdp_trust = TRY(KnownHosts::open(dir / "rdp_trust.json"));
    vault::VaultManager vault = start(dir);
    return std::make_shared<AppState>(std::move(store), std::move(known_hosts), std::move(rdp_trust),
                                      std::move(vault));
}

Result<std::shared_ptr<ToolsState>> open_tools_state(const std::filesystem::path& dir) {
    auto logs = make_shared_guarded<session_log::LogSet>();
    // The flush task and the ToolsState below share this one guarded log set.
    TRY(start_log_flush(logs));
    SnippetStore snippets = TRY(SnippetStore::open(dir / "snippets.json"));
    return std::make_shared<ToolsState>(dir / "logs", std::move(snippets), std::move(logs));
}

} // namespace

vault::VaultManager start_vault(const std::filesystem::path& data_dir) {
    return vault::start_vault_manager(data_dir, vault::KdfParams::startup());
}

Result<void> setup_app(States& states, shell::Services& services, const DataDirEnv& env,
                       const VaultStarter& vault_starter) {
    (void)services; // the MCP server starts from the hook itself, after any test states (app.cpp)
    const std::filesystem::path dir = TRY(app_data_dir(env));
    // TRY returns before manage() is reached, so a failed open registers no AppState.
    states.manage(TRY(open_app_state(dir, vault_starter)));
    states.manage(TRY(open_tools_state(dir)));
    states.manage(std::make_shared<LocalState>());
    states.manage(std::make_shared<SerialState>());
    // Writes "copilot-settings.json" back at once, which also makes the
    // data folder (0700) on a first start.
    states.manage(CopilotState::open(dir));
    // FreeRDP's folders of earlier runs that ended without removing theirs.
    runtime::spawn_blocking([] {
        // With the error code the call reports failure instead of throwing; without a temporary
        // folder the clean-up is simply skipped.
        std::error_code ec;
        auto temp = std::filesystem::temp_directory_path(ec);
        if (!ec) rdp::clean_stale_config_folders(temp);
    });
    return ok();
}

} // namespace qarn::app
