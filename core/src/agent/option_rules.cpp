#include "agent/option_rules.hpp"

#include "text/unicode.hpp"

#include <algorithm>

namespace qarn::agent {
namespace {

// uniq with two operands writes the second.
bool uniq_writes(const Words& args) {
    static const OptionTable table{"cdDiuz", "fsw",
                                   {"--count", "--repeated", "--ignore-case", "--unique", "--zero-terminated"},
                                   {"--skip-fields", "--skip-chars", "--check-chars"}};
    auto ops = operands(args, table);
    return !ops || ops->size() >= 2;
}

} // namespace

bool awk_reads_only(const Words& args) {
    // Only -F and -v before the program text: -f and -E read the program
    // from a file, -W, -l, -i and the dump options load code or write.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-" || !a.starts_with("-")) break;
        if (a == "-F" || a == "-v") {
            if (++i >= args.size()) return false;
        } else if (!(a.starts_with("-F") || a.starts_with("-v"))) {
            return false;
        }
    }
    if (i >= args.size()) return true; // no program: a usage message
    std::string_view program = args[i];
    for (std::size_t k = i + 1; k < args.size(); ++k)
        if (args[k].starts_with("-") && args[k] != "-") return false;
    // gawk's network files, also as input files.
    return awk_program_reads_only(program) && !any_contains(args, {"/inet"});
}

bool writes_or_executes(std::string_view program, const Words& args) {
    if (program == "rg") return any_long(args, {"--pre", "--hostname-bin"});
    if (program == "find") return any_begins(args, {"-exec", "-ok", "-delete", "-fprint", "-fls"});
    // Temporary files in a folder of the caller's choosing, or as many as a
    // buffer size allows, fill a disk.
    if (program == "sort")
        return any_cluster(args, "o") ||
               std::any_of(args.begin(), args.end(),
                           [](std::string_view a) { return short_letter(a, 'S', "kto") || short_letter(a, 'T', "kto"); }) ||
               any_long(args, {"--output", "--compress-program", "--buffer-size", "--temporary-directory"});
    if (program == "uniq") return uniq_writes(args);
    if (program == "tree") return any_cluster(args, "oR") || any_long(args, {"--output"});
    if (program == "yq") return any_cluster(args, "is") || any_long(args, {"--inplace", "--in-place", "--split-exp"});
    if (program == "date") return any_cluster(args, "s") || any_long(args, {"--set"});
    if (program == "journalctl")
        return any_long(args, {"--vacuum-size", "--vacuum-time", "--vacuum-files", "--rotate", "--flush", "--sync",
                               "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog",
                               "--cursor-file"});
    if (program == "dmesg")
        return any_cluster(args, "CcDEn") ||
               any_long(args, {"--clear", "--read-clear", "--console-off", "--console-on", "--console-level"});
    if (program == "ss") return any_cluster(args, "KD") || any_long(args, {"--kill", "--diag"});
    if (program == "sar") return any_cluster(args, "o");
    if (program == "sensors") return any_cluster(args, "s") || any_long(args, {"--set"});
    if (program == "dig") return any_cluster(args, "f");
    if (program == "file") return any_cluster(args, "C") || any_long(args, {"--compile"});
    if (program == "lastlog") return any_cluster(args, "CS") || any_long(args, {"--clear", "--set"});
    // bash's printf -v sets a variable of the shell, PATH among them.
    if (program == "printf") return any_begins(args, {"-v"});
    if (program == "less")
        return any_begins(args, {"+"}) || any_cluster(args, "oOk") ||
               any_long(args, {"--log-file", "--LOG-FILE", "--lesskey-file", "--lesskey-src", "--lesskey-content"});
    return false;
}

} // namespace qarn::agent
