// Tool calls of MCP clients: the same tools and the same approval rules as
// the chat, run without holding a thread while a call waits for the user.
//
// A call's item is announced with "agent-activity" at every change
// ("pending", then "running" and "done" or "error", or "denied"). A call
// that must wait registers a pending approval without a chat id, is
// announced with "agent-approval", and waits on a timer and the reply
// slot of that approval; agent_approve answers it. Once it may run, the
// tool runs as a fiber, whose waits (the command's answer, the pause after
// typing, a desktop's picture) hold no thread either.
#pragma once

#include "lib/agent_tools.hpp"
#include "lib/states.hpp"
#include "mcp/lifecycle.hpp"

namespace qarn::app::mcp {

// Runs one catalogue tool for an MCP client; calls `done` exactly once,
// from any thread. An abandoned call that still waits for the user ends
// "denied" at once and its pending approval leaves the map; one that runs
// is stopped as a stopped chat stops it.
void mcp_call(const AgentHandle& h, const std::string& name, json::Json args, std::shared_ptr<runtime::StopSignal> abandon,
              ToolDone done);

// The server's host for the application: tool calls through mcp_call. It
// holds the states weakly, so a running server keeps neither alive.
McpHost mcp_host(const AgentHandle& h);

// The set-up hook's start: applies the saved settings in a task of its
// own and returns at once. `states` and `services` live as long as the
// process.
void start_at_startup(const States& states, shell::Services& services);

} // namespace qarn::app::mcp
