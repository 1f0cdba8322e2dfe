// Local shells: local_shells, local_open, local_write, local_resize,
// local_close. The shell starts on the pool for blocking work; its output
// reaches the page through the forwarder, which removes the shell from the
// registry when the output ends or the page went away.
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/forwarder.hpp"
#include "lib/local_state.hpp"
#include "local/shells.hpp"

namespace qarn::app {
namespace {

Result<local::ShellInfo> choose(const std::vector<local::ShellInfo>& shells, const std::optional<std::string>& id) {
    if (!id) {
        if (shells.empty()) return UserError("shell.none");
        return shells.front();
    }
    for (const auto& s : shells)
        if (s.id == *id) return s;
    return UserError("shell.unknown").with("shell", *id);
}

struct OpenLocal {
    std::optional<std::string> shell_id;
    std::uint32_t cols = 0, rows = 0;
    shell::ChannelPtr channel;
};

Answer open_local(const std::shared_ptr<LocalState>& state, const OpenLocal& req) {
    auto shell = choose(local::detect_shells(), req.shell_id);
    if (!shell) return Answer::failure(std::move(shell).take_error());
    const Uuid id = Uuid::v4();
    auto registry = state->shells;
    registry->reserve(id); // before anything can end and remove it
    auto gate = acknowledged_gate(req.channel, kTerminalMarks);
    auto events = pump_events_to(req.channel, [registry, id] { registry->remove(id); }, gate);
    auto session = local::LocalSession::spawn(*shell, local::home_dir(), req.cols, req.rows, std::move(events), gate);
    if (!session) {
        registry->remove(id);
        return Answer::failure(std::move(session).take_error());
    }
    // A shell that already ended was removed by its forwarder; fill drops it.
    registry->fill(id, std::move(session).take());
    return Answer::value(json::quote(id.str()));
}

Answer cmd_local_shells(Call& call) {
    Later later = QARN_NEED(call.later());
    later.on_blocking_pool([] { return Answer::value(local::shells_json(local::detect_shells())); });
    return Answer::deferred();
}

Answer cmd_local_open(Call& call) {
    auto state = QARN_NEED(call.state<LocalState>());
    OpenLocal req;
    req.shell_id = QARN_NEED(call.args().opt_text("shellId"));
    req.cols = QARN_NEED(call.args().u32("cols"));
    req.rows = QARN_NEED(call.args().u32("rows"));
    req.channel = QARN_NEED(call.args().channel("onEvent", call.services()));
    Later later = QARN_NEED(call.later());
    later.on_blocking_pool([state, req] { return open_local(state, req); });
    return Answer::deferred();
}

Answer cmd_local_write(Call& call) {
    auto state = QARN_NEED(call.state<LocalState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string data = QARN_NEED(read_terminal_input(call.args()));
    state->shells->with(id, [&](local::LocalSession& s) { s.write(data); });
    return Answer::null();
}

Answer cmd_local_resize(Call& call) {
    auto state = QARN_NEED(call.state<LocalState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::uint32_t cols = QARN_NEED(call.args().u32("cols"));
    std::uint32_t rows = QARN_NEED(call.args().u32("rows"));
    state->shells->with(id, [&](local::LocalSession& s) { s.resize(cols, rows); });
    return Answer::null();
}

Answer cmd_local_close(Call& call) {
    auto state = QARN_NEED(call.state<LocalState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    state->shells->remove(id); // dropping hangs the shell up
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"local_shells", cmd_local_shells}, {"local_open", cmd_local_open},   {"local_write", cmd_local_write},
    {"local_resize", cmd_local_resize}, {"local_close", cmd_local_close},
};

} // namespace

std::span<const Command> local_commands() { return kCommands; }

} // namespace qarn::app
