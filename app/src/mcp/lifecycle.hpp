// Starting, stopping and moving the local MCP server so that it follows
// the assistant's "mcpEnabled" and "mcpPort" settings, and announcing its
// state with the application event "mcp-status" (the McpView).
#pragma once

#include "lib/copilot_state.hpp"
#include "mcp/http_server.hpp"
#include "mcp/rpc.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace qarn::app::mcp {

// What the server reaches of the application. The services object must
// outlive every server started with it (the shell's lives as long as the
// process); the state is held weakly, so a server never keeps it alive.
struct McpHost {
    std::weak_ptr<CopilotState> copilot;
    shell::Services* services = nullptr;
    ToolRunner run_tool;
    HttpLimits limits = {};
};

// Stops a running server (its listening socket is closed before this
// returns; its requests in progress finish on their connections), then,
// when the settings enable the server, binds 127.0.0.1 on the configured
// port and starts serving. Emits "mcp-status" exactly once. A failed bind
// is recorded as "mcp.bind" {port} in the state, never returned. Runs of
// apply are serialised. Blocks only for the bind; call it from a task.
void apply(const McpHost& host);

} // namespace qarn::app::mcp
