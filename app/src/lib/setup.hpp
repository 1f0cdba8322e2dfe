// The set-up hook: opens the persistent stores and registers the managed
// states, before the first command is served.
#pragma once

#include "error/result.hpp"
#include "lib/data_dir.hpp"
#include "lib/states.hpp"
#include "shell/shell.hpp"

namespace qarn::app {

// GUI thread, once. A failure stops the start (the shell prints "Failed to
// setup app: error encountered during setup hook: " and the error's text);
// nothing is registered after the failing step and no file is changed.
// Blocks on file reads.
Result<void> setup_app(States& states, shell::Services& services, const DataDirEnv& env);

} // namespace qarn::app
