// The JSON-RPC side of the MCP endpoint: one message or a batch in, the
// answer text out. The server is stateless towards its clients: nothing of
// "initialize" is remembered and no method needs it first.
//
// Answers are built as text so that a request's id comes back exactly as
// the client wrote it (same JSON type, same digits).
#pragma once

#include "agent/tools.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "runtime/stop.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::app::mcp {

// Runs one catalogue tool for a tools/call and calls `done` exactly once,
// from any thread. `abandon` is raised when the client goes away meanwhile
// (once, on any thread; listeners added after it run at once).
using ToolDone = std::function<void(agent::ToolResult)>;
using ToolRunner =
    std::function<void(const std::string& name, json::Json args, std::shared_ptr<runtime::StopSignal> abandon, ToolDone done)>;

struct RpcContext {
    std::string version; // the application's version, for "initialize"
    ToolRunner run_tool;
    std::shared_ptr<runtime::StopSignal> abandon = std::make_shared<runtime::StopSignal>();
};

// An answer's JSON text, or nullopt when there is none (a notification).
using Answered = std::function<void(std::optional<std::string>)>;

// {"jsonrpc":"2.0","id":<id>,"error":{"code":code,"message":message}}.
std::string rpc_error(const json::Value& id, std::int64_t code, std::string_view message);

// One answer holds at most this many bytes. A tools/call whose result would
// make it longer answers a -32603 error with its request's id instead; the
// result's size is taken before any of its text is written.
constexpr std::size_t kMaxAnswer = 16u << 20;

// One message. A message that is no object or has no "id" is a notification:
// nothing runs and `done` gets nullopt. `done` runs exactly once, on this
// thread unless a tools/call waits (then on the thread that ends the call).
void dispatch(const RpcContext& ctx, const json::Value& message, Answered done);

// A batch of more messages is refused whole: one -32600 error with a null id.
constexpr std::size_t kMaxBatch = 256;
// The answer text of one batch holds at most this many bytes of answers.
// The answer that would go past it, and every later one, becomes a -32603
// error with its request's id, and no later element runs (so the errors
// add at most kMaxBatch errors over ids from a body of kMaxBody bytes). A
// tool's answer is measured before it is written, as a single one is.
constexpr std::size_t kMaxBatchAnswer = 16u << 20;

// A request body: an array is a batch, handled one element after another
// in order (each finished before the next starts); anything else is one
// message. `done` gets the answer text (an array for a batch), or nullopt
// when nothing answered. A batch stops early when the client goes away.
void dispatch_body(RpcContext ctx, std::shared_ptr<const json::Value> body, Answered done);

} // namespace qarn::app::mcp
