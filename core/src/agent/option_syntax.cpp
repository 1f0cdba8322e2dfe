#include "agent/option_syntax.hpp"

#include <algorithm>

namespace qarn::agent {

bool in(std::string_view word, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

bool in(std::string_view word, const std::vector<std::string_view>& set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

std::optional<Words> operands(const Words& args, const OptionTable& table, Scan scan) {
    Words out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return out;
        }
        if (a == "-" || !a.starts_with("-")) {
            out.push_back(a);
            if (scan == Scan::UntilOperand) return out;
        } else if (a.starts_with("--")) {
            std::size_t eq = a.find('=');
            std::string_view name = a.substr(0, eq);
            if (in(name, table.long_flags)) {
                if (eq != std::string_view::npos) return std::nullopt;
            } else if (in(name, table.long_valued)) {
                if (eq == std::string_view::npos && ++i >= args.size()) return std::nullopt;
            } else {
                return std::nullopt;
            }
        } else {
            for (std::size_t j = 1; j < a.size(); ++j) {
                if (table.flags.find(a[j]) != std::string_view::npos) continue;
                if (table.valued.find(a[j]) == std::string_view::npos) return std::nullopt;
                if (j + 1 == a.size() && ++i >= args.size()) return std::nullopt;
                break;
            }
        }
    }
    return out;
}

bool is_short_cluster(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

bool cluster_has(std::string_view a, std::string_view letters) {
    return is_short_cluster(a) && a.find_first_of(letters, 1) != std::string_view::npos;
}

bool any_cluster(const Words& args, std::string_view letters) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return cluster_has(a, letters); });
}

bool short_letter(std::string_view a, char letter, std::string_view valued) {
    if (!is_short_cluster(a)) return false;
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i] == letter) return true;
        if (valued.find(a[i]) != std::string_view::npos) return false;
    }
    return false;
}

bool long_abbrev(std::string_view a, std::string_view full) {
    if (!a.starts_with("--")) return false;
    std::string_view name = a.substr(0, a.find('='));
    return name.size() >= 3 && full.starts_with(name);
}

bool any_long(const Words& args, std::initializer_list<std::string_view> names) {
    for (auto a : args)
        for (auto n : names)
            if (long_abbrev(a, n)) return true;
    return false;
}

bool any_begins(const Words& args, std::initializer_list<std::string_view> prefixes) {
    for (auto a : args)
        for (auto p : prefixes)
            if (a.starts_with(p)) return true;
    return false;
}

bool any_is(const Words& args, std::initializer_list<std::string_view> set) {
    return std::any_of(args.begin(), args.end(), [&](std::string_view a) { return in(a, set); });
}

bool any_contains(const Words& args, std::initializer_list<std::string_view> parts) {
    for (auto a : args)
        for (auto p : parts)
            if (a.find(p) != std::string_view::npos) return true;
    return false;
}

} // namespace qarn::agent
