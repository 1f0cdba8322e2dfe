// Reading a program's arguments by its own option syntax, for the read-only
// check: which words are options, which are the values of options, and
// which are operands. Every helper errs towards finding an option.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace qarn::agent {

using Words = std::vector<std::string_view>;

bool in(std::string_view word, std::initializer_list<std::string_view> set);
bool in(std::string_view word, const std::vector<std::string_view>& set);

// The options a program knows, by the getopt conventions most programs
// share: "-abc" clusters single letters, a letter that takes a value takes
// the rest of its word or else the next word; "--name=value" or "--name
// value" for a long option that takes one. Long names are matched whole.
struct OptionTable {
    std::string_view flags;  // letters without a value
    std::string_view valued; // letters that take one
    std::vector<std::string_view> long_flags;
    std::vector<std::string_view> long_valued;
};

enum class Scan {
    Whole,        // options may follow operands (GNU getopt, argparse)
    UntilOperand, // the first operand ends the options (a subcommand's own follow)
};

// The operands of `args` in order, with every option and option value
// skipped ("--" ends the options); with Scan::UntilOperand only the first.
// Nullopt when a word is an option the table does not hold (its value
// could be taken for an operand), or a value is missing.
std::optional<Words> operands(const Words& args, const OptionTable& table, Scan scan = Scan::Whole);

// A short-option word ("-ni"): "-" and one or more characters, not "--".
bool is_short_cluster(std::string_view a);
// A short-option word holding one of `letters`, every letter read as a
// flag (so a value attached to an earlier letter is searched too).
bool cluster_has(std::string_view a, std::string_view letters);
bool any_cluster(const Words& args, std::string_view letters);
// A short-option word that reads as `letter` set, scanning its letters up
// to the first of `valued` (whose value is the rest of the word).
bool short_letter(std::string_view a, char letter, std::string_view valued);
// A long option ("--in-pl", "--output=f") that names `full` or a prefix of
// it: programs that take unique prefixes of their long options would take
// it for `full`.
bool long_abbrev(std::string_view a, std::string_view full);
bool any_long(const Words& args, std::initializer_list<std::string_view> names);
bool any_begins(const Words& args, std::initializer_list<std::string_view> prefixes);
bool any_is(const Words& args, std::initializer_list<std::string_view> set);
bool any_contains(const Words& args, std::initializer_list<std::string_view> parts);

} // namespace qarn::agent
