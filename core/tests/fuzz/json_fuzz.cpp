// libFuzzer target for the strict JSON reader and the tree reader: nothing
// may crash, and whatever reads must write back to text that reads to the
// same value and the same text again.
#include "model/model_json.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

void check_value(std::string_view text) {
    auto v = qarn::json::parse(text, qarn::json::Positions::On);
    if (!v.ok()) return;
    const std::string once = v->dump();
    auto again = qarn::json::parse(once);
    if (!again.ok()) fail("dump does not parse", once, again.error().display());
    if (again->dump() != once) fail("dump changed on a second round", once, again->dump());
}

template <class Dump> void check_tree(const qarn::Tree& tree, Dump dump) {
    const std::string once = dump(tree);
    auto again = qarn::parse_tree(once);
    if (!again.ok()) fail("tree dump does not read", once, again.error().display());
    if (!(*again == tree)) fail("tree changed on a round trip", once, dump(*again));
    if (dump(*again) != once) fail("tree dump changed on a second round", once, dump(*again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_value(text);
    auto tree = qarn::parse_tree(text);
    if (tree.ok()) {
        check_tree(*tree, [](const qarn::Tree& t) { return qarn::dump_tree_pretty(t); });
        check_tree(*tree, [](const qarn::Tree& t) { return qarn::json::dump_compact(qarn::tree_json(t)); });
    }
    return 0;
}
