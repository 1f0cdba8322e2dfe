// The tree commands. Each holds one lock at a time: the store lock for the
// store step, then the vault lock for the secret step; both are released
// before the payload, which takes them itself. A store step that succeeded
// is never rolled back when the vault step fails.
#include "lib/commands.hpp"
#include "lib/payload.hpp"
#include "model/model_json.hpp"
#include "json/read.hpp"

namespace qarn::app {
namespace {

// The saved secret of a connection follows the editor's choice: forget it,
// store a new non-empty one, or leave the vault alone (then its state is
// not looked at, so a locked or missing vault is no error).
Result<void> apply_secret_rule(AppState& state, const Uuid& id, const std::optional<std::string>& secret, bool forget) {
    if (!forget && (!secret || secret->empty())) return ok();
    auto manager = lock(state.vault);
    vault::Vault* open = TRY(manager->unlocked());
    if (forget) return open->remove({id});
    return open->set(id, Secret(*secret));
}

// `since`, the revision of the page's copy: when the command's change is
// the next one after it, the answer is that change alone.
Result<std::optional<std::uint64_t>> read_since(Call& call) {
    return call.args().optional<std::uint64_t>("since", json::read_u64);
}

Answer cmd_tree_list(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    return Answer::value(payload_text(*state));
}

Answer cmd_tree_save_connection(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Connection conn = QARN_NEED(call.args().required<Connection>("connection", read_connection));
    std::optional<std::string> secret = QARN_NEED(call.args().opt_text("secret"));
    bool forget = QARN_NEED(call.args().boolean("forgetSecret"));
    std::optional<std::uint64_t> since = QARN_NEED(read_since(call));
    const Uuid id = conn.id;
    std::optional<TreeDelta> delta;
    {
        auto store = lock(state->store);
        if (auto saved = store->upsert_connection(std::move(conn)); !saved)
            return Answer::failure(std::move(saved).take_error());
        delta = delta_after(*store, since);
    }
    if (auto rule = apply_secret_rule(*state, id, secret, forget); !rule)
        return Answer::failure(std::move(rule).take_error());
    return Answer::value(tree_answer(*state, delta));
}

Answer cmd_tree_save_folder(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Folder folder = QARN_NEED(call.args().required<Folder>("folder", read_folder));
    std::optional<std::uint64_t> since = QARN_NEED(read_since(call));
    std::optional<TreeDelta> delta;
    {
        auto store = lock(state->store);
        if (auto saved = store->upsert_folder(std::move(folder)); !saved)
            return Answer::failure(std::move(saved).take_error());
        delta = delta_after(*store, since);
    }
    return Answer::value(tree_answer(*state, delta));
}

Answer cmd_tree_delete(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("id"));
    std::optional<std::uint64_t> since = QARN_NEED(read_since(call));
    std::optional<TreeDelta> delta;
    std::vector<Uuid> removed;
    {
        auto store = lock(state->store);
        auto gone = store->remove(id);
        if (!gone) return Answer::failure(std::move(gone).take_error());
        removed = std::move(gone).take();
        delta = delta_after(*store, since);
    }
    {
        // The secrets of removed connections go only when the vault is open;
        // a locked or missing vault keeps them until a later forget.
        auto manager = lock(state->vault);
        if (auto open = manager->unlocked())
            if (auto gone = (*open)->remove(removed); !gone) return Answer::failure(std::move(gone).take_error());
    }
    return Answer::value(tree_answer(*state, delta));
}

constexpr Command kCommands[] = {
    {"tree_list", cmd_tree_list},
    {"tree_save_connection", cmd_tree_save_connection},
    {"tree_save_folder", cmd_tree_save_folder},
    {"tree_delete", cmd_tree_delete},
};

} // namespace

std::span<const Command> tree_commands() { return kCommands; }

} // namespace qarn::app
