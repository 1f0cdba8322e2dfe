// LocalSession: one shell of this machine on a pseudo-terminal.
//
// Three threads of its own carry the shell: "local-pty-read" turns what the
// shell prints into Output events (then one Closed with no parts when the
// output ends), "local-pty-write" writes queued input, "local-pty-wait"
// reaps the child and then closes the terminal's master side. The handle's
// calls never block beyond a short lock and never fail.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "events/session_handle.hpp"
#include "local/pty.hpp"
#include "local/shells.hpp"
#include "runtime/guarded.hpp"
#include "runtime/output_gate.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qarn::local {

// Columns and rows are clamped to 1..1000.
std::uint16_t clamp_size(std::uint32_t n);

class LocalSession : public events::TerminalSession {
public:
    // Starts the shell on a new terminal of cols x rows (clamped) with TERM
    // "xterm-256color" and COLORTERM "truecolor", in `cwd` when given, and
    // its threads. `events` moves into the output thread; on failure it is
    // released without an event. `gate`, when given, is the output's flow
    // control: the shell's output is read only while it is open, and each
    // chunk handed on is counted on it; the end releases it. Fails with "shell.pty", "shell.spawn"
    // {shell} or the system's error when a thread cannot start; a failure
    // after the shell started kills and reaps it.
    static Result<std::unique_ptr<LocalSession>> spawn(const ShellInfo& shell,
                                                       const std::optional<std::filesystem::path>& cwd,
                                                       std::uint32_t cols, std::uint32_t rows,
                                                       runtime::Sender<events::SessionEvent> events,
                                                       std::shared_ptr<runtime::OutputGate> gate = nullptr);
    // Ends the shell (SIGHUP while it is still our child, then, unless it
    // ends within half a second, the terminal hung up by closing its master
    // side) and releases the input.
    ~LocalSession() override;

    // Queues one chunk of input; dropped once the writer has ended.
    void write(std::string_view data) override;
    // Sets the terminal size (clamped) while the shell runs; errors ignored.
    void resize(std::uint32_t cols, std::uint32_t rows) override;
    // As the destructor: the shell is hung up and its input queue closed;
    // what it prints until it ends (within the half-second grace) is still
    // read and handed on, then Closed follows.
    void close() override;

    using MasterSlot = Shared<std::optional<UniqueFd>>;

private:
    LocalSession(runtime::Sender<std::string> input, MasterSlot master, std::shared_ptr<pty::Child> child,
                 std::shared_ptr<runtime::OutputGate> gate, std::shared_ptr<UniqueFd> stop)
        : m_input(std::move(input)), m_master(std::move(master)), m_child(std::move(child)),
          m_gate(std::move(gate)), m_stop(std::move(stop)) {}

    runtime::Sender<std::string> m_input;
    MasterSlot m_master;
    std::shared_ptr<pty::Child> m_child; // the killer
    std::shared_ptr<runtime::OutputGate> m_gate;
    std::shared_ptr<UniqueFd> m_stop; // an eventfd: close() stops the reader and the writer
};

} // namespace qarn::local
