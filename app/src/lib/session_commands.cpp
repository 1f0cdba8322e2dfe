// Input, resize and close of live SSH sessions. Each queues a request to
// the session and never fails; an id that names no live SSH session (a
// remote desktop, an ended session, a random id) is ignored.
#include "lib/app_state.hpp"
#include "lib/commands.hpp"

namespace qarn::app {
namespace {

Answer cmd_ssh_write(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string data = QARN_NEED(call.args().text("data"));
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

constexpr Command kCommands[] = {
    {"ssh_write", cmd_ssh_write},
    {"ssh_resize", cmd_ssh_resize},
    {"session_close", cmd_session_close},
};

} // namespace

std::span<const Command> session_commands() { return kCommands; }

} // namespace qarn::app
