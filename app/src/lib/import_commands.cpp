// The import commands: the sources, the preview of an export file with its
// duplicates marked, and the apply step that merges the picked items under
// a new root folder.
#include "import/import.hpp"
#include "lib/commands.hpp"
#include "lib/payload.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

Answer cmd_import_sources(Call&) {
    return Answer::value(json::dump_compact(import_sources_json(available_import_sources())));
}

// The file is read without any lock; the store lock is held only while the
// duplicates are marked.
Answer cmd_import_preview(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    ImportSource source = QARN_NEED(call.args().required<ImportSource>("source", read_import_source));
    auto path = QARN_NEED(call.args().opt_path("path"));
    auto preview = read_import_preview(source, path);
    if (!preview) return Answer::failure(std::move(preview).take_error());
    preview.value().mark_duplicates(lock(state->store)->tree());
    return Answer::value(json::dump_compact(import_preview_json(preview.value())));
}

Answer cmd_import_apply(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    auto items = QARN_NEED(call.args().required<std::vector<ImportItem>>("items", read_import_items));
    std::string root_name = QARN_NEED(call.args().text("rootName"));
    if (auto merged = apply_import(*lock(state->store), items, root_name); !merged)
        return Answer::failure(std::move(merged).take_error());
    return Answer::value(payload_text(*state));
}

constexpr Command kCommands[] = {
    {"import_sources", cmd_import_sources},
    {"import_preview", cmd_import_preview},
    {"import_apply", cmd_import_apply},
};

} // namespace

std::span<const Command> import_commands() { return kCommands; }

} // namespace qarn::app
