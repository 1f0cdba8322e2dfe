#include "mcp/lifecycle.hpp"

#include "lib/cmd_error.hpp"
#include "lib/copilot_view.hpp"
#include "mcp/admission.hpp"
#include "mcp/endpoint.hpp"

#include <mutex>

namespace qarn::app::mcp {
namespace {

// Two runs of apply (the start-up task and a settings save) never bind at
// the same time, so the one that runs last owns the server.
std::mutex g_apply;

void announce(const McpHost& host, CopilotState& copilot) {
    if (host.services) host.services->emit("mcp-status", mcp_view_json(copilot));
}

EndpointContext endpoint_context(const McpHost& host) {
    EndpointContext ctx;
    ctx.version = host.services ? host.services->version() : std::string(QARN_APP_VERSION);
    ctx.token = [weak = host.copilot]() -> std::string {
        auto copilot = weak.lock();
        return copilot ? copilot->settings().mcp_token : std::string();
    };
    ctx.run_tool = host.run_tool;
    return ctx;
}

// The serve task's end by an accept failure: recorded and announced only
// while this server is still the current one.
void serve_failed(const McpHost& host, std::uint64_t generation, AnyError error) {
    auto copilot = host.copilot.lock();
    if (!copilot) return;
    std::optional<std::function<void()>> dropped;
    {
        auto state = lock(copilot->mcp_state);
        if (state->generation != generation) return;
        dropped = std::exchange(state->stop, std::nullopt);
        state->error = describe(UserError("mcp.serve").caused_by(std::move(error)));
    }
    announce(host, *copilot);
}

Result<std::shared_ptr<HttpServer>> bind_server(std::uint16_t port, EndpointContext ctx, const HttpLimits& limits) {
    // Port 0 would bind a port of the system's choosing that no client
    // configuration names; it is refused like a port in use.
    if (port == 0) return AnyError::text("port 0 names no fixed port");
    Authorizer authorizer = [token = ctx.token](std::optional<std::string_view> authorization) {
        return bearer_matches(authorization, token());
    };
    return HttpServer::bind(
        port,
        [ctx = std::move(ctx)](PostRequest request, std::shared_ptr<runtime::StopSignal> abandon,
                               std::function<void(HttpAnswer)> answer) {
            handle(ctx, std::move(request), std::move(abandon), std::move(answer));
        },
        std::move(authorizer), limits);
}

} // namespace

void apply(const McpHost& host) {
    auto copilot = host.copilot.lock();
    if (!copilot) return;
    std::lock_guard serial(g_apply);
    Settings settings = copilot->settings();
    std::optional<std::function<void()>> old;
    {
        auto state = lock(copilot->mcp_state);
        old = std::exchange(state->stop, std::nullopt);
        state->error.reset();
        ++state->generation;
    }
    if (old) (*old)(); // the old listener is closed from here on
    old.reset();
    if (!settings.mcp_enabled) return announce(host, *copilot);

    auto bound = bind_server(settings.mcp_port, endpoint_context(host), host.limits);
    if (!bound) {
        AnyError failure = UserError("mcp.bind").with("port", settings.mcp_port).caused_by(bound.error());
        lock(copilot->mcp_state)->error = describe(failure);
        return announce(host, *copilot);
    }
    std::shared_ptr<HttpServer> server = std::move(bound).take();
    std::uint64_t generation = 0;
    {
        auto state = lock(copilot->mcp_state);
        old = std::exchange(state->stop, [server] { server->stop(); });
        generation = state->generation;
    }
    if (old) (*old)();
    announce(host, *copilot);
    server->start([host, generation](AnyError error) { serve_failed(host, generation, std::move(error)); });
}

} // namespace qarn::app::mcp
