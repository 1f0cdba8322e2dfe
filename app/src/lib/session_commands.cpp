// Input, resize and close of live SSH sessions and remote desktops, and the
// secret that a connecting SSH session asked for. Each queues a request to
// the session and never fails (bad arguments aside); an id that names no
// live session of the command's kind (an ended session, a random id, an SSH
// session for an rdp_ command, a session that asked for no secret) is
// ignored.
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "rdp/input.hpp"

namespace qarn::app {
namespace {

Answer cmd_ssh_write(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string data = QARN_NEED(read_terminal_input(call.args()));
    ssh_write(*app->sessions, id, data);
    return Answer::null();
}

Answer cmd_ssh_resize(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::uint32_t cols = QARN_NEED(call.args().u32("cols"));
    std::uint32_t rows = QARN_NEED(call.args().u32("rows"));
    ssh_resize(*app->sessions, id, cols, rows);
    return Answer::null();
}

Answer cmd_session_close(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    session_close(*app->sessions, id);
    return Answer::null();
}

// The secret that a connecting session asked the user for (its frame
// SecretWanted names the session), with whether the vault should keep it
// once the login succeeded.
Answer cmd_ssh_secret(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    Secret secret = QARN_NEED(call.args().secret("secret"));
    bool remember = QARN_NEED(call.args().boolean("remember"));
    ssh_secret(*app->sessions, id, std::move(secret), remember ? vault::Remember::Yes : vault::Remember::No);
    return Answer::null();
}

// The whole list is read before anything is queued: one bad record refuses the call.
Answer cmd_rdp_input(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    auto inputs = QARN_NEED(call.args().required<std::vector<rdp::RdpInput>>("inputs", rdp::read_inputs));
    rdp_input(*app->sessions, id, std::move(inputs));
    return Answer::null();
}

Answer cmd_rdp_resize(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::uint16_t width = QARN_NEED(call.args().u16("width"));
    std::uint16_t height = QARN_NEED(call.args().u16("height"));
    rdp_resize(*app->sessions, id, width, height);
    return Answer::null();
}

Answer cmd_rdp_clipboard(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string text = QARN_NEED(call.args().text("text"));
    rdp_clipboard(*app->sessions, id, std::move(text));
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"ssh_write", cmd_ssh_write},
    {"ssh_resize", cmd_ssh_resize},
    {"session_close", cmd_session_close},
    {"ssh_secret", cmd_ssh_secret},
    {"rdp_input", cmd_rdp_input},
    {"rdp_resize", cmd_rdp_resize},
    {"rdp_clipboard", cmd_rdp_clipboard},
};

} // namespace

std::span<const Command> session_commands() { return kCommands; }

} // namespace qarn::app
