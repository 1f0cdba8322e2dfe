// The write and exec forms of the read-only programs that their table rule
// lets through: combined and abbreviated options (sed -ni, --in-pl), sed
// scripts with e or w, and the options that write a file or run a program.
#pragma once

#include <string_view>
#include <vector>

namespace qarn::agent {

// True when the arguments make the program write a file, change the system
// or run another program. Quotes are not interpreted (as in the rest of the
// classifier): a quoted sed script is judged with its quote marks removed.
bool writes_or_executes(std::string_view program, const std::vector<std::string_view>& args);

// Whether a sed script only reads: no "e", "w" or "W" command, no s///e or
// s///w, and it parses (an unparsable script counts as writing).
bool sed_script_reads_only(std::string_view script);

} // namespace qarn::agent
