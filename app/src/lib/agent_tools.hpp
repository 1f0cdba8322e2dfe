// Tool execution: one agent tool call carried out against the saved
// connections and the live sessions, for chat turns and MCP clients alike,
// and the helpers around a call (target resolution, the transcript
// summary and output, the clipping of command output).
//
// Everything here blocks the calling thread (run it on the blocking pool,
// or in the task of a chat turn or an MCP request) and holds no lock across
// a wait: the store, metadata and session locks are taken for a lookup or
// a copy only. `stop` (may be null) cuts every wait short; a stopped call
// answers a plain "stopped" error, which the gate never shows to a model.
#pragma once

#include "agent/tools.hpp"
#include "chats/tool_item.hpp"
#include "lib/app_state.hpp"
#include "lib/copilot_state.hpp"
#include "runtime/stop.hpp"
#include "shell/shell.hpp"
#include "ssh/exec_line.hpp"
#include "ssh/session.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn::ssh {
class SshSession;
}
namespace qarn::rdp {
class RdpSession;
}

namespace qarn::app {

// The time limits of the agent tools. Tests register a shorter set as a
// managed state (agent_handle picks it up).
struct AgentTimings {
    std::chrono::milliseconds approval_wait{600'000}; // the user's answer to an approval
    std::chrono::milliseconds after_typing{1500};     // type_in_terminal, before the screen is read
    std::chrono::milliseconds rdp_settle{700};        // a remote-desktop action, before its picture
    std::chrono::milliseconds rdp_guard{30'000};      // the longest wait for a desktop's picture
};

// What a tool call reaches the application through. Copyable; the
// services object lives as long as the process (the shell's, or a test's).
struct AgentHandle {
    std::shared_ptr<AppState> app;
    std::shared_ptr<CopilotState> copilot;
    shell::Services* services = nullptr;
    AgentTimings timings;

    // Emits an application event; a failure is ignored.
    void emit(const std::string& name, std::string payload_json) const;
};

using Contents = std::vector<agent::Content>;

// A copy of the live session's metadata, or nothing.
std::optional<SessionMeta> session_meta(AppState& app, const Uuid& id);

// The session a call addresses: its "session_id" when that is a string
// (a UUID of a live session, else "agent.noSession"), otherwise the focused
// session when live, otherwise the only live session; "agent.noSession".
Result<Uuid> target(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused);

// Where a call acts, fixed once, when its card is made: the focused
// session (for list_sessions' "active" mark) and the session that `target`
// resolved then. The call keeps that session: when it has closed by the
// time the call runs (after an approval wait, say), the call fails with
// "agent.noSession" instead of going to whichever session is live then.
struct Aim {
    std::optional<Uuid> focused;
    std::optional<Uuid> session; // none: no session could be resolved
    // The session's server was known then to have no /bin/sh: the call is
    // gated, and its command sent, for the login shell (in_login_shell).
    bool login_shell = false;
};
Aim take_aim(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused);
// The same, with login_shell set from the assistant's state.
Aim take_aim(const AgentHandle& h, const agent::ToolCall& call, const std::optional<Uuid>& focused);
// The aimed session while it is live; "agent.noSession" otherwise.
Result<Uuid> aimed_session(AppState& app, const Aim& aim);
// The live session's handle, cloned: "agent.noSession" when there is none,
// "agent.wrongProtocol" {expected} when it is of the other kind.
Result<std::shared_ptr<ssh::SshSession>> ssh_of(AppState& app, const Uuid& id);
Result<std::shared_ptr<rdp::RdpSession>> rdp_of(AppState& app, const Uuid& id);

// The one-line description of a call for the transcript and the approval
// prompt: the aimed session's name and the call's detail. Never fails.
std::string summary(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused);
std::string summary(AppState& app, const agent::ToolCall& call, const Aim& aim);
// The exact text a call sends, as its approval card shows it whole: the
// command line, the typed text with the Enter it adds, the desktop's text
// or keys; the saved connection's name for open_connection; else "".
std::string sent_text(AppState& app, const agent::ToolCall& call);
// The transcript text of a result: texts, "[screenshot]" for pictures,
// joined by line feeds, cut to 4,000 characters and "…".
std::string display_output(const Contents& content);
// Command output as the model reads it: texts over 16,000 characters keep
// their first 4,000 and last 12,000 characters around a marker.
std::string clip(std::string_view text);
// One text: the value as indented JSON (two spaces, insertion order).
Contents json_text(const json::Json& value);
// What run_command answers for an exec that ended: a line for each of its
// exit code, its time-out, its cut and where it ran (the login shell when
// the server has no /bin/sh, else the login directory when the terminal's
// is not known), in this order, then the output through clip().
std::string exec_report(const ssh::ExecOutput& out, std::int64_t secs, ssh::ExecForm form);

// Whether the call is a run_command aimed, when its card was made, at a
// session whose server has no /bin/sh: its command goes to the login
// shell as it is, and is gated so.
bool in_login_shell(const agent::ToolCall& call, const Aim& aim);
// The error of a run_command whose line cannot be sent (agent::run_line);
// such a call fails before it is gated. Nothing for every other call.
std::optional<AnyError> refusal(const agent::ToolCall& call);
AnyError line_feed_error();

// Carries out one call on the session it was aimed at. Blocks; see the
// header comment for `stop`.
Result<Contents> run_tool(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, runtime::StopSignal* stop);

// The remote-desktop parts (agent_rdp.cpp).
Result<Contents> screenshot(const AgentHandle& h, const Uuid& id, runtime::StopSignal* stop);
Result<Contents> rdp_action(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                            runtime::StopSignal* stop);

// The JSON text of a call's argument readers, shared with the summary.
namespace tool_args {
// The member when it is a JSON string, else "".
std::string text(const json::Json& args, const char* key);
// The member when it is a JSON integer that fits 64 bits.
std::optional<std::int64_t> integer(const json::Json& args, const char* key);
// What type_in_terminal types: "text", and a carriage return unless
// "press_enter" is the boolean false.
std::string typed(const json::Json& args);
} // namespace tool_args

} // namespace qarn::app
