// The MCP server's HTTP/1.1 listener on 127.0.0.1, built on Boost.Beast
// over the runtime's io_context. Every connection is its own chain of
// asynchronous steps on a strand, so a request that waits (a tool call
// waiting for the user's approval) holds a socket and a little memory,
// never a thread.
//
// Routes: POST "/mcp" reads the body (a JSON content type, at most
// kMaxBody bytes, one JSON value) and hands it to the handler; GET, HEAD
// and DELETE on "/mcp" answer 405 with an empty body; any other method on
// "/mcp" answers 405 with an Allow header; any other path answers 404.
// The query part of the target is not part of the path.
#pragma once

#include "error/result.hpp"
#include "mcp/rpc.hpp"
#include "json/value.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::app::mcp {

constexpr std::size_t kMaxBody = 2'097'152;

// One answer of the endpoint; an empty content type sends none.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// A POST to "/mcp" whose body has been read as JSON.
struct PostRequest {
    std::optional<std::string> origin; // the first "origin" header
    // The first "authorization" header as it came on the wire: only the
    // blanks between the colon and the value are left out, so blanks after
    // the value stay part of it.
    std::optional<std::string> authorization;
    std::shared_ptr<const json::Value> body;
};

// Tells whether a raw "authorization" value admits its request. Any thread.
using Authorizer = std::function<bool(std::optional<std::string_view> authorization)>;

// Called on the connection's strand; calls `answer` exactly once, from any
// thread. `abandon` is raised when the client closes its end meanwhile.
using PostHandler =
    std::function<void(PostRequest request, std::shared_ptr<runtime::StopSignal> abandon, std::function<void(HttpAnswer)> answer)>;

// A connection is authenticated from its first complete request whose
// authorization the Authorizer admits. Until then it has `unauthenticated`
// from its accept for everything, and at most `unauthenticated_connections`
// such connections stay open: a new one closes the oldest of them (after
// its answer if one is being made), so connections that never authenticate
// cannot keep an authenticated client out.
struct HttpLimits {
    std::chrono::milliseconds unauthenticated{5'000};
    std::size_t unauthenticated_connections = 64;
    std::chrono::milliseconds idle{30'000};  // waiting for a request's header (keep-alive)
    std::chrono::milliseconds read{30'000};  // reading one request's header rest and body
    std::chrono::milliseconds write{30'000}; // writing one answer
    std::size_t header_bytes = 16 * 1024;
    // Open connections at most; above it the listener stops accepting
    // until one closes (the kernel's backlog holds the rest).
    std::size_t connections = 256;
};

class HttpServer {
  public:
    // Binds and listens on 127.0.0.1:port (address reuse on, so a port whose
    // old connections linger binds again at once). Accepts nothing yet.
    static Result<std::shared_ptr<HttpServer>> bind(std::uint16_t port, PostHandler handler, Authorizer authorizer,
                                                    HttpLimits limits = {});
    ~HttpServer();

    // Starts accepting. `failed` runs once, on a runtime thread, when
    // accepting fails for good; the server has then stopped.
    void start(std::function<void(AnyError)> failed);
    // Closes the listening socket before returning, closes idle
    // connections, and lets requests in progress finish on their own
    // connections, which close after their answer. Any thread; idempotent.
    void stop();

    std::uint16_t port() const;
    std::size_t open_connections() const;

    struct Core;

  private:
    explicit HttpServer(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    std::shared_ptr<Core> m_core;
};

} // namespace qarn::app::mcp
