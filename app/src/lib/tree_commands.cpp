// The tree commands. Each holds one lock at a time: the store lock for the
// store step, then the vault lock for the secret step; both are released
// before the payload, which takes them itself. A store step that succeeded
// is never rolled back when the vault step fails.
#include "lib/commands.hpp"
#include "lib/payload.hpp"
#include "model/model_json.hpp"

namespace qarn::app {
namespace {

// The saved secret of a connection follows the editor's choice: forget it,
// store a new non-empty one, or leave the vault alone (then its state is
// not looked at, so a locked or missing vault is no error).
Result<void> apply_secret_rule(AppState& state, const Uuid& id, const std::optional<std::string>& secret,
                               bool forget) {
    if (!forget && (!secret || secret->empty())) return ok();
    auto manager = lock(state.vault);
    vault::Vault* open = TRY(manager->unlocked());
    if (forget) return open->remove({id});
    return open->set(id, Secret(*secret));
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
    const Uuid id = conn.id;
    if (auto saved = lock(state->store)->upsert_connection(std::move(conn)); !saved)
        return Answer::failure(std::move(saved).take_error());
    if (auto rule = apply_secret_rule(*state, id, secret, forget); !rule)
        return Answer::failure(std::move(rule).take_error());
    return Answer::value(payload_text(*state));
}

Answer cmd_tree_save_folder(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Folder folder = QARN_NEED(call.args().required<Folder>("folder", read_folder));
    if (auto saved = lock(state->store)->upsert_folder(std::move(folder)); !saved)
        return Answer::failure(std::move(saved).take_error());
    return Answer::value(payload_text(*state));
}

Answer cmd_tree_delete(Call& call) {
    auto state = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("id"));
    auto removed = lock(state->store)->remove(id);
    if (!removed) return Answer::failure(std::move(removed).take_error());
    {
        // The secrets of removed connections go only when the vault is open;
        // a locked or missing vault keeps them until a later forget.
        auto manager = lock(state->vault);
        if (auto open = manager->unlocked())
            if (auto gone = (*open)->remove(*removed); !gone) return Answer::failure(std::move(gone).take_error());
    }
    return Answer::value(payload_text(*state));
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
