// Serial lines: serial_ports, serial_open, serial_write, serial_break,
// serial_close. Same shape as the local shells: reserved id, forwarder,
// then the line, all on the pool for blocking work.
#include "json/write.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/forwarder.hpp"
#include "lib/local_state.hpp"
#include "lib/payload.hpp"
#include "serial/ports.hpp"

namespace qarn::app {
namespace {

// Runs on the blocking pool and answers with the new session's id as a JSON string. The id is
// reserved first because the forwarder's callback refers to it from the moment the forwarder
// exists, before there is a line to fill in.
Answer open_serial(const std::shared_ptr<SerialState>& state, const Connection& conn, const shell::ChannelPtr& channel) {
    const Uuid id = Uuid::v4();
    auto registry = state->lines;
    registry->reserve(id);
    // One gate is shared by the forwarder and the line, so both work against the same count of
    // what the page has acknowledged.
    auto gate = acknowledged_gate(channel, kTerminalMarks);
    auto events = pump_events_to(channel, [registry, id] { registry->remove(id); }, gate);
    // The connection's host field says which line to open; the line settings come from its serial
    // part.
    auto line = serial::SerialSession::open(conn.host, conn.serial, std::move(events), gate);
    if (!line) {
        // Gives the reservation back, or the id would stay in the registry without a line.
        registry->remove(id);
        return Answer::failure(std::move(line).take_error());
    }
    registry->fill(id, std::move(line).take());
    return Answer::value(json::quote(id.str()));
}

// Listing the ports may block, so it is left to the pool and the command returns at once.
Answer cmd_serial_ports(Call& call) {
    Later later = QARN_NEED(call.later());
    later.on_blocking_pool([] { return Answer::value(serial::ports_json(serial::list_ports())); });
    return Answer::deferred();
}

// Arguments and the saved connection are checked here, so a bad id is answered without using the
// pool.
Answer cmd_serial_open(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto state = QARN_NEED(call.state<SerialState>());
    Uuid connection_id = QARN_NEED(call.args().uuid("connectionId"));
    shell::ChannelPtr channel = QARN_NEED(call.args().channel("onEvent", call.services()));
    Later later = QARN_NEED(call.later());
    auto conn = find_connection(*app, connection_id, Protocol::Serial);
    if (!conn) return Answer::failure(std::move(conn).take_error());
    // The task owns its copies, since the call and this function's locals are gone by the time it
    // runs.
    later.on_blocking_pool(
        [state, conn = std::move(conn).take(), channel] { return open_serial(state, conn, channel); });
    return Answer::deferred();
}

// Answers null whatever with() finds. The lambda borrows `data`, so it has to run before with()
// returns.
Answer cmd_serial_write(Call& call) {
    auto state = QARN_NEED(call.state<SerialState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string data = QARN_NEED(read_terminal_input(call.args()));
    state->lines->with(id, [&](serial::SerialSession& s) { s.write(data); });
    return Answer::null();
}

Answer cmd_serial_break(Call& call) {
    auto state = QARN_NEED(call.state<SerialState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    state->lines->with(id, [](serial::SerialSession& s) { s.send_break(); });
    return Answer::null();
}

// The forwarder's callback removes the same id, so the entry may already be gone when the page
// closes the line.
Answer cmd_serial_close(Call& call) {
    auto state = QARN_NEED(call.state<SerialState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    state->lines->remove(id); // dropping sets the stop flag
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"serial_ports", cmd_serial_ports}, {"serial_open", cmd_serial_open},   {"serial_write", cmd_serial_write},
    {"serial_break", cmd_serial_break}, {"serial_close", cmd_serial_close},
};

} // namespace

std::span<const Command> serial_commands() { return kCommands; }

} // namespace qarn::app
