// The rules that a read-only program's arguments must pass, by program:
// the subcommands that only read, the options that write a file, change the
// system, run another program or send a file's content, read in each
// program's own option syntax. Words are as the program receives them
// (after quote removal). Where a rule cannot tell, the answer is no.
#pragma once

#include "agent/option_syntax.hpp"

#include <string_view>

namespace qarn::agent {

// Whether `program` (a name of kReadOnlyPrograms) with `args` only reads.
bool arguments_pass(std::string_view program, const Words& args);

// Which glob and tilde words the program's rule holds for, whatever file
// names they stand for: Bounded when its operands are only read and a name
// must not turn into an option, Any when none of its options writes or runs.
enum class GlobUse { None, Bounded, Any };
GlobUse globs_allowed(std::string_view program);

// The write and exec forms of the programs whose other uses only read.
bool writes_or_executes(std::string_view program, const Words& args);
bool curl_reads_only(const Words& args);
bool wget_reads_only(const Words& args);
bool awk_reads_only(const Words& args);
bool nslookup_reads_only(const Words& args);
bool dig_reads_only(const Words& args);

// Whether the arguments point a client at a server of their own choosing
// (or weaken its check): kubectl's --server and --token, docker's -H, the
// systemd tools' -H and -M.
bool names_other_server(std::string_view program, const Words& args);

// Whether an awk program only reads: no output redirection or pipe of
// print, printf or getline, no getline from a file, no system(), read by
// awk's own lexical grammar.
bool awk_program_reads_only(std::string_view program);

// Text that rpm would expand as a macro that runs code: %(...), %[...],
// %{lua:...}, %{expand:...}, %{load:...}.
bool rpm_macro_code(std::string_view text);
bool sed_reads_only(const Words& args);

// The builtins among the programs whose arguments may be code: no form
// whose arguments a shell re-reads (builtin_rules.cpp).
bool test_reads_only(const Words& args);
bool printf_reads_only(const Words& args);

// Whether a sed script only reads: no "e", "w" or "W" command, no s///e or
// s///w, and it parses (an unparsable script counts as writing).
bool sed_script_reads_only(std::string_view script);

} // namespace qarn::agent
