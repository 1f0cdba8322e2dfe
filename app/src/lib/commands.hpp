// The command families. Each family file defines its commands and one
// function listing them; register_commands adds every family whose
// subsystem is built. A new family: write `std::span<const Command>
// xyz_commands()` in its own file, declare it here, add it below.
#pragma once

#include "lib/dispatcher.hpp"

#include <span>

namespace qarn::app {

std::span<const Command> session_commands(); // ssh_write, ssh_resize, session_close
std::span<const Command> file_commands();    // save_text_file
std::span<const Command> log_commands();     // log_folder, log_open_folder
std::span<const Command> snippet_commands(); // snippet_list, snippet_save, snippet_delete

// Adds every family built so far.
void register_commands(Dispatcher& dispatcher);

} // namespace qarn::app
