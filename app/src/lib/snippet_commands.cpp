// The saved command snippets: list, save, delete. Each holds the snippets
// lock for the whole operation and answers the whole list afterwards.
#include "lib/commands.hpp"
#include "snippets/snippets.hpp"
#include "tools/tools_state.hpp"

namespace qarn::app {
namespace {

Answer cmd_snippet_list(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    // The temporary guard lives to the end of the full expression, so the list is built while the
    // lock is held.
    return Answer::value(lock(tools->snippets)->list_json());
}

Answer cmd_snippet_save(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    // Read before the lock is taken, so a malformed argument ends the command without holding up
    // the store.
    Snippet snippet = QARN_NEED(call.args().required<Snippet>("snippet", read_snippet));
    auto store = lock(tools->snippets);
    if (auto saved = store->upsert(std::move(snippet)); !saved) return Answer::failure(std::move(saved).take_error());
    // Still under the guard taken for the upsert, so no other command's change can fall between
    // the save and this list.
    return Answer::value(store->list_json());
}

Answer cmd_snippet_delete(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    Uuid id = QARN_NEED(call.args().uuid("id"));
    auto store = lock(tools->snippets);
    if (auto removed = store->remove(id); !removed) return Answer::failure(std::move(removed).take_error());
    return Answer::value(store->list_json());
}

constexpr Command kCommands[] = {
    {"snippet_list", cmd_snippet_list},
    {"snippet_save", cmd_snippet_save},
    {"snippet_delete", cmd_snippet_delete},
};

} // namespace

// The span only points at kCommands, whose static storage keeps it valid.
std::span<const Command> snippet_commands() { return kCommands; }

} // namespace qarn::app
