// rdp_open: a saved RDP connection becomes a live remote desktop.
//
// The task settles the password, starts the forwarder and the desktop's
// thread, and returns; the answer is given from the connection's completion
// on that thread, so no runtime thread waits for the network. Certificate
// notices reach the page while the open is still running.
#include "json/write.hpp"
#include "keys/sodium_layer.hpp"
#include "lib/commands.hpp"
#include "lib/credentials.hpp"
#include "lib/forwarder.hpp"
#include "lib/open_tail.hpp"
#include "lib/payload.hpp"
#include "rdp/session.hpp"
#include "runtime/runtime.hpp"

namespace qarn::app {
namespace {

struct OpenRequest {
    Uuid connection_id;
    std::optional<Secret> typed; // the password typed for this open, also when empty
    vault::Remember remember = vault::Remember::No;
    std::optional<std::uint16_t> width, height;
    bool accept_new_certificate = false;
};

// The typed password when there is one (an empty one too: it is what the
// user typed), else the saved one.
Result<rdp::RdpParams> params_for(AppState& app, const Connection& conn, const OpenRequest& req) {
    rdp::RdpParams p;
    if (req.typed) {
        p.password = req.typed->clone();
    } else if (auto saved = app.saved_secret(conn.id)) {
        p.password = std::move(*saved);
    } else {
        return UserError("auth.passwordRequired");
    }
    p.host = conn.host;
    p.username = conn.username;
    p.domain = conn.rdp.domain;
    p.port = conn.port;
    p.width = req.width.value_or(conn.rdp.width);
    p.height = req.height.value_or(conn.rdp.height);
    p.accept_new_certificate = req.accept_new_certificate;
    return p;
}

Answer cmd_rdp_open(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    OpenRequest req;
    req.connection_id = QARN_NEED(call.args().uuid("connectionId"));
    std::optional<std::string> secret = QARN_NEED(call.args().opt_text("secret"));
    if (secret) {
        req.typed.emplace(*secret);
        keys::sodium::wipe(secret->data(), secret->size());
        secret.reset();
    }
    req.remember = QARN_NEED(call.args().boolean("remember")) ? vault::Remember::Yes : vault::Remember::No;
    req.width = QARN_NEED(call.args().opt_u16("width"));
    req.height = QARN_NEED(call.args().opt_u16("height"));
    shell::ChannelPtr channel = QARN_NEED(call.args().channel("onEvent", call.services()));
    req.accept_new_certificate = QARN_NEED(call.args().opt_boolean("acceptNewCertificate")).value_or(false);
    Later later = QARN_NEED(call.later());

    auto conn = find_connection(*app, req.connection_id, Protocol::Rdp);
    if (!conn) return Answer::failure(std::move(conn).take_error());
    auto params = params_for(*app, *conn, req);
    if (!params) return Answer::failure(std::move(params).take_error());

    SessionMeta meta{conn->name, conn->host, 1.0f, Protocol::Rdp};
    auto pending = std::make_shared<OpenCompletion>(
        OpenCompletion{app, req.connection_id, std::move(req.typed), req.remember, std::move(meta), std::nullopt, later});
    pending->pump.emplace(pump_events(Uuid::v4(), app->sessions, app->metas, std::move(channel)));
    // Frames are gated by the page's acknowledgements of their RGBA bytes.
    rdp::connect(
        std::move(params).take(), app->rdp_trust, pending->pump->events(),
        [pending](Result<rdp::RdpSession> r) { complete_open(pending, std::move(r), Session::rdp, "desktop"); }, {},
        pending->pump->gate());
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"rdp_open", cmd_rdp_open},
};

} // namespace

std::span<const Command> rdp_open_commands() { return kCommands; }

} // namespace qarn::app
