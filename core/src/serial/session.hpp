// SerialSession: one open serial line.
//
// Two threads of its own: "serial-read" turns received bytes into Output
// events (then exactly one Closed: no parts after a close, "serial.lost"
// {port} with the error's text when the device went away), and
// "serial-write" executes queued writes and breaks in order. The handle's
// calls never block beyond a short lock and never fail.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "events/session_handle.hpp"
#include "model/model.hpp"
#include "runtime/output_gate.hpp"
#include "runtime/queue.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

namespace qarn::serial {

inline constexpr auto kReadTimeout = std::chrono::milliseconds(100);
inline constexpr auto kBreakLength = std::chrono::milliseconds(300);

struct WriteCmd {
    std::string bytes;
};
struct BreakCmd {};
using Command = std::variant<WriteCmd, BreakCmd>;

// "serial.badOptions" unless baud > 0, data bits 5..8 and stop bits 1 or 2.
Result<void> validate(const SerialOptions& options);

class SerialSession : public events::TerminalSession {
public:
    // Validates the options, opens the port with them ("serial.notFound",
    // "serial.busy" or "serial.denied" {port} for those causes, else
    // "serial.open" {port} with the system's error, also when the path is
    // no serial device) and starts the threads. `events` moves into the
    // reader; on failure it is released without an event. `gate`, when
    // given, is the output's flow control: the line is read only while it
    // is open (waited for in steps of the read time-out, so a close is
    // still seen) and each chunk handed on is counted on it.
    static Result<std::unique_ptr<SerialSession>> open(const std::string& port, const SerialOptions& options,
                                                       runtime::Sender<events::SessionEvent> events,
                                                       std::shared_ptr<runtime::OutputGate> gate = nullptr);
    // Sets the stop flag; the reader ends within about 100 ms.
    ~SerialSession() override;

    void write(std::string_view data) override;
    // Set the break condition for 300 ms, after what is queued before it.
    void send_break();
    // A serial line has no terminal size.
    void resize(std::uint32_t, std::uint32_t) override {}
    // Stop flag set, command queue released (queued commands still run).
    void close() override;

private:
    SerialSession(runtime::Sender<Command> commands, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<runtime::OutputGate> gate)
        : m_commands(std::move(commands)), m_stop(std::move(stop)), m_gate(std::move(gate)) {}

    runtime::Sender<Command> m_commands;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<runtime::OutputGate> m_gate;
};

} // namespace qarn::serial
