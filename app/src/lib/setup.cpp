#include "lib/setup.hpp"

#include "lib/app_state.hpp"
#include "runtime/log.hpp"
#include "store/atomic_file.hpp"
#include "tools/tools_state.hpp"

namespace qarn::app {
namespace {

constexpr std::string_view kModule = "qarn_app_lib";

Result<void> register_tools(States& states, const std::filesystem::path& dir) {
    auto tools = std::make_shared<ToolsState>(dir / "logs");
    states.manage(std::move(tools));
    return ok();
}

} // namespace

Result<void> setup_app(States& states, shell::Services& services, const DataDirEnv& env) {
    (void)services;
    const std::filesystem::path dir = TRY(app_data_dir(env));
    states.manage(std::make_shared<AppState>());
    TRY(register_tools(states, dir));
    // The assistant's settings are written back here on every start, which
    // leaves the data folder in place from the first start on; until that
    // state exists the folder is made here, with the same private mode.
    if (auto made = create_private_dirs(dir); !made)
        log::warn(kModule, "não foi possível criar a pasta de dados: " + made.error().display());
    return ok();
}

} // namespace qarn::app
