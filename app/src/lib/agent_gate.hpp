// The approval gate: the one step every agent tool call passes, from a
// chat turn or from an MCP client. The call's transcript item is reported,
// its risk level and the approval mode decide whether it runs at once or
// waits for the user (agent_approve), and its outcome is reported again.
//
// For a caller that is not a chat turn (the MCP server):
//   AgentHandle h = ...;                       // app, copilot, services
//   ToolCall call{"mcp-" + Uuid::v4().str(), name, args};
//   std::optional<Uuid> focused = *lock(h.copilot->focused);
//   Aim aim = take_aim(h, call, focused);
//   ToolItem item = new_tool_item(h, call, aim, chats::ToolSource::Mcp);
//   ToolResult r = execute(h, call, aim, item, activity_reporter(h), std::nullopt, stop.get());
// where `stop` is the request's own StopSignal, raised when its client goes
// away: a waiting approval then ends at once, its entry leaves the map, and
// the item is reported "denied". No chat's copilot_stop touches such calls.
//
// Both functions block the calling thread (a chat turn's, or the MCP
// request's); the approvals lock is never held across the wait.
#pragma once

#include "chats/tool_item.hpp"
#include "copilot/settings.hpp"
#include "lib/agent_tools.hpp"

#include <functional>
#include <optional>

namespace qarn::app {

class Call;

// The text a refused or unanswered call answers.
inline constexpr const char* kDenialText = "The user denied this action. Do not retry it unless they ask.";

// How a wait is announced: a chat turn's event channel and chat id. Without
// a route (MCP) the application event "agent-approval" announces it.
struct ApprovalRoute {
    shell::ChannelPtr events;
    Uuid chat;
};

// Called with a copy of the item at every change; must not fail.
using ItemReporter = std::function<void(const chats::ToolItem&)>;

// The item of a new call: id and tool of the call, its summary, "pending";
// for run_command the line that runs (agent::run_line's `shown`, or the
// line the login shell gets where the server has no /bin/sh).
chats::ToolItem new_tool_item(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                              chats::ToolSource source);

// The announcement of a wait, with what its card shows beside the item:
// "text", what the call sends (sent_text), and "target", the aimed
// session's {"sessionId", "name", "host"}, null when it has none or the
// tool acts on no session (the list tools, open_connection). On a
// chat route the AgentEvent {"type": "approval", "requestId", "toolId",
// "text", "target"}; without one the "agent-approval" payload
// {"requestId", "item", "text", "target"}.
json::Json approval_announcement(AppState& app, const Uuid& request, const chats::ToolItem& item,
                                 const agent::ToolCall& call, const Aim& aim, bool chat_route);

// The reporter of MCP calls: the application event "agent-activity" {"item"}.
ItemReporter activity_reporter(const AgentHandle& h);

// Reports the item, gates the call, runs it, reports the outcome, and
// answers the model's result; never fails. A call whose stop is raised
// before it has finished ends "denied" with the denial text.
agent::ToolResult execute(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, chats::ToolItem item,
                          const ItemReporter& report, const std::optional<ApprovalRoute>& route,
                          runtime::StopSignal* stop);

// True when the approval mode and the call's risk level let it run without
// asking the user. A command for a login shell (in_login_shell) counts as
// read-only only where every shell reads it alike. Pure; any thread.
bool runs_without_asking(copilot::ApprovalMode mode, const agent::ToolCall& call, bool login_shell = false);

// True when the call may run: at once by the mode and risk table, or after
// the user's approval within the approval wait. Refused, unanswered,
// stopped and abandoned waits answer false; the map entry is always
// removed when the wait ends.
bool gate(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, const chats::ToolItem& item,
          const std::optional<ApprovalRoute>& route, runtime::StopSignal* stop);

// Answers a pending approval; an unknown id changes nothing. Any thread.
void answer_approval(CopilotState& copilot, const Uuid& request, bool approved);
// Denies every pending approval of the chat (its turn stopped or its chat
// deleted). Any thread.
void deny_chat_approvals(CopilotState& copilot, const Uuid& chat);

// The handle of a command: the managed AppState and CopilotState, the
// call's services, and the managed AgentTimings when a test registered one.
Result<AgentHandle> agent_handle(const Call& call);

} // namespace qarn::app
