// libFuzzer target for the MobaXterm session reader: any bytes decode and
// parse without crashing, every item holds what the reader promises, and the
// tree built from the items writes and reads back unchanged.
#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "model/model_json.hpp"
#include "text/decode.hpp"
#include "text/unicode.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Ends in abort because libFuzzer treats the signal as a crash and saves the input, while a plain
// return would count as a pass. The detail is printed as a C string, so it stops at the first NUL
// byte.
[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = qarn::text::decode_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!qarn::text::valid_utf8(text)) fail("decoded text is not UTF-8", text);
    auto preview = qarn::mobaxterm::parse(text);
    // Refusing the text is a valid outcome, not a failure. The checks below dereference the
    // preview, so they need this return first.
    if (!preview.ok()) return 0;
    for (const auto& item : preview->items) {
        if (item.host.empty() || item.port == 0) fail("item without host or port", item.name);
        if (item.protocol == qarn::Protocol::Rdp && item.key_path) fail("rdp item with a key file", item.name);
        for (const auto& piece : item.folder)
            if (piece.empty()) fail("empty folder piece", item.name);
    }
    // Goes through real JSON text, so the writer, the parser and the item reader are all
    // exercised. Comparing with the original items catches a value lost on the way, which a
    // successful read alone would miss.
    const std::string json = qarn::json::dump_compact(qarn::import_preview_json(*preview));
    auto parsed = qarn::json::parse(json);
    if (!parsed.ok()) fail("preview JSON does not read", json);
    auto items = qarn::read_import_items(*parsed->find("items"));
    if (!items.ok() || *items != preview->items) fail("items do not read back", json);
    // Built from the original items, already shown equal to those read back, so a mismatch here
    // points at the tree code.
    const qarn::Tree tree = qarn::build_tree(preview->items, "root");
    auto back = qarn::parse_tree(qarn::dump_tree_pretty(tree));
    if (!back.ok() || !(*back == tree)) fail("built tree does not round-trip", qarn::dump_tree_pretty(tree));
    return 0;
}
