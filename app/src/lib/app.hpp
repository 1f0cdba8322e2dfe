// The application layer's entry point.
#pragma once

#include "error/result.hpp"

#include <functional>

namespace qarn::app {

class States;

// Registers more managed states once the set-up has run (before the first
// command). Only the test executable passes one; see main_testing.cpp.
using ExtraStates = std::function<Result<void>(States&)>;

// Builds and runs the whole application on the calling thread, which
// becomes the GUI thread: cryptography provider, diagnostic log, shell with
// the set-up hook and the dispatcher. Returns only when the shell cannot be
// built or run, with the process's exit status. `extra`, when given, runs
// right after the set-up hook's own work; its failure stops the start like
// the set-up's.
int run(ExtraStates extra = {});

// Installs the process-wide cryptography provider of the TLS clients; one
// already installed stays. Never fails.
void init_crypto();

} // namespace qarn::app
