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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::app::mcp {

// Raised once when the client of a request has gone away. Any thread;
// listeners run on the raising thread, or at once when added after it.
class Abandon {
  public:
    void raise();
    bool raised() const;
    // Runs fn when the request is abandoned.
    void on_raise(std::function<void()> fn);

  private:
    mutable std::mutex m_mutex;
    bool m_raised = false;
    std::vector<std::function<void()>> m_listeners;
};

// Runs one catalogue tool for a tools/call and calls `done` exactly once,
// from any thread. `abandon` is raised when the client goes away meanwhile.
using ToolDone = std::function<void(agent::ToolResult)>;
using ToolRunner =
    std::function<void(const std::string& name, json::Json args, std::shared_ptr<Abandon> abandon, ToolDone done)>;

struct RpcContext {
    std::string version; // the application's version, for "initialize"
    ToolRunner run_tool;
    std::shared_ptr<Abandon> abandon = std::make_shared<Abandon>();
};

// An answer's JSON text, or nullopt when there is none (a notification).
using Answered = std::function<void(std::optional<std::string>)>;

// {"jsonrpc":"2.0","id":<id>,"error":{"code":code,"message":message}}.
std::string rpc_error(const json::Value& id, std::int64_t code, std::string_view message);

// One message. A message that is no object or has no "id" is a notification:
// nothing runs and `done` gets nullopt. `done` runs exactly once, on this
// thread unless a tools/call waits (then on the thread that ends the call).
void dispatch(const RpcContext& ctx, const json::Value& message, Answered done);

// A request body: an array is a batch, handled one element after another
// in order (each finished before the next starts); anything else is one
// message. `done` gets the answer text (an array for a batch), or nullopt
// when nothing answered. A batch stops early when the client goes away.
void dispatch_body(RpcContext ctx, std::shared_ptr<const json::Value> body, Answered done);

// The parsed value as an ordered JSON document (tool arguments).
json::Json to_json(const json::Value& v);

} // namespace qarn::app::mcp
