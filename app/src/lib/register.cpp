/*
 * Gathers the command tables of all areas into one dispatcher; a table that is not added here is
 * not registered by this function.
 */
#include "lib/commands.hpp"

namespace qarn::app {

// The session, RDP, serial and SFTP spans view constexpr arrays at namespace scope, so they stay
// valid for the whole run.
void register_commands(Dispatcher& dispatcher) {
    dispatcher.add(session_commands());
    dispatcher.add(ssh_open_commands());
    dispatcher.add(rdp_open_commands());
    dispatcher.add(file_commands());
    dispatcher.add(log_commands());
    dispatcher.add(snippet_commands());
    dispatcher.add(tree_commands());
    dispatcher.add(vault_commands());
    dispatcher.add(key_commands());
    dispatcher.add(import_commands());
    dispatcher.add(update_commands());
    dispatcher.add(local_commands());
    dispatcher.add(serial_commands());
    dispatcher.add(copilot_settings_commands());
    dispatcher.add(copilot_chat_commands());
    dispatcher.add(copilot_test_commands());
    dispatcher.add(agent_approve_commands());
    dispatcher.add(copilot_turn_commands());
    dispatcher.add(sftp_commands());
}

} // namespace qarn::app
