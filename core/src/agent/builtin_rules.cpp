// The listed programs that are also shell builtins and read some of their
// arguments as code: test and "[" take variable names (-v, -R) whose
// subscripts bash and mksh evaluate, and ksh93, mksh and zsh evaluate the
// operands of test's numeric comparisons and printf's numeric arguments
// as arithmetic, subscripts with command substitutions included.
#include "agent/option_rules.hpp"

#include <algorithm>

namespace qarn::agent {
namespace {

bool holds_code_marks(std::string_view a) { return a.find_first_of("$`[") != std::string_view::npos; }

bool integer(std::string_view a) {
    if (!a.empty() && (a.front() == '-' || a.front() == '+')) a.remove_prefix(1);
    return !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool test_reads_only(const Words& args) {
    if (any_is(args, {"-v", "-R"}) || std::any_of(args.begin(), args.end(), holds_code_marks)) return false;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (in(args[i], {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) &&
            !(i > 0 && i + 1 < args.size() && integer(args[i - 1]) && integer(args[i + 1])))
            return false;
    return true;
}

bool printf_reads_only(const Words& args) {
    // Options first ("-v" sets a variable of the shell, PATH among them),
    // then the format, then the arguments the conversions read.
    std::size_t i = 0;
    if (i < args.size() && args[i] == "--") ++i;
    if (i < args.size() && args[i].starts_with("-")) return false;
    return std::none_of(args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, args.size())), args.end(),
                        holds_code_marks);
}

} // namespace qarn::agent
