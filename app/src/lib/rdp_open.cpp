// rdp_open: a saved RDP connection becomes a live remote desktop.
//
// The task settles the password, starts the forwarder and the desktop's
// thread, and returns; the answer is given from the connection's completion
// on that thread, so no runtime thread waits for the network. Certificate
// notices reach the page while the open is still running.
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/credentials.hpp"
#include "lib/forwarder.hpp"
#include "lib/payload.hpp"
#include "rdp/session.hpp"
#include "runtime/runtime.hpp"

namespace qarn::app {
namespace {

struct OpenRequest {
    Uuid connection_id;
    std::optional<std::string> typed; // a non-empty typed password
    vault::Remember remember = vault::Remember::No;
    std::optional<std::uint16_t> width, height;
    bool accept_new_certificate = false;
};

// The typed password when there is one, else the saved one.
Result<rdp::RdpParams> params_for(AppState& app, const Connection& conn, const OpenRequest& req) {
    rdp::RdpParams p;
    if (req.typed) {
        p.password = Secret(*req.typed);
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

// What the completion needs; the pump is dropped as soon as the outcome is
// known, so a failed open's queue closes and its forwarder ends.
struct Pending {
    std::shared_ptr<AppState> app;
    OpenRequest req;
    SessionMeta meta;
    std::optional<Pump> pump;
    Later later;
};

// After the desktop is up: the typed password is stored when asked. As for
// SSH terminals, a failure there leaves a running session that the page must
// be able to address and close, so the answer stays the session id and the
// failure goes out as notices.
void remember_and_answer(const std::shared_ptr<Pending>& p, runtime::Sender<events::SessionEvent> events, Uuid id) {
    auto failed = remember_secret(*p->app, p->req.connection_id, p->req.typed, p->req.remember);
    if (failed)
        for (Part& part : *failed) events.send(events::Notice{std::move(part)});
    p->later.answer(Answer::value(json::quote(id.str())));
}

void connected(const std::shared_ptr<Pending>& p, Result<rdp::RdpSession> result) {
    Pump pump = std::move(*p->pump);
    p->pump.reset();
    if (!result.ok()) {
        auto error = std::move(result).take_error();
        { Pump released = std::move(pump); }
        p->later.answer(Answer::failure(std::move(error)));
        return;
    }
    rdp::RdpSession session = std::move(result).take();
    auto handle = std::make_shared<rdp::RdpSession>(session);
    if (!pump.register_session(Session::rdp(std::move(handle)), p->meta)) {
        p->later.answer(Answer::failure(AnyError::text("the page went away while the desktop was connecting")));
        return;
    }
    session.start();
    // The vault save may write a file: off the desktop's thread.
    runtime::spawn([p, events = pump.events(), id = pump.id()] { remember_and_answer(p, events, id); });
}

Answer cmd_rdp_open(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    OpenRequest req;
    req.connection_id = QARN_NEED(call.args().uuid("connectionId"));
    std::optional<std::string> secret = QARN_NEED(call.args().opt_text("secret"));
    req.remember = QARN_NEED(call.args().boolean("remember")) ? vault::Remember::Yes : vault::Remember::No;
    req.width = QARN_NEED(call.args().opt_u16("width"));
    req.height = QARN_NEED(call.args().opt_u16("height"));
    shell::ChannelPtr channel = QARN_NEED(call.args().channel("onEvent", call.services()));
    req.accept_new_certificate = QARN_NEED(call.args().opt_boolean("acceptNewCertificate")).value_or(false);
    Later later = QARN_NEED(call.later());
    // An empty typed password counts as none: the saved one is used, and
    // nothing is remembered.
    if (secret && !secret->empty()) req.typed = std::move(secret);

    auto conn = find_connection(*app, req.connection_id, Protocol::Rdp);
    if (!conn) return Answer::failure(std::move(conn).take_error());
    auto params = params_for(*app, *conn, req);
    if (!params) return Answer::failure(std::move(params).take_error());

    SessionMeta meta{conn->name, conn->host, 1.0f, Protocol::Rdp};
    auto pending = std::make_shared<Pending>(Pending{app, std::move(req), std::move(meta), std::nullopt, later});
    pending->pump.emplace(pump_events(Uuid::v4(), app->sessions, app->metas, std::move(channel)));
    rdp::connect(std::move(params).take(), app->rdp_trust, pending->pump->events(),
                 [pending](Result<rdp::RdpSession> r) { connected(pending, std::move(r)); });
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"rdp_open", cmd_rdp_open},
};

} // namespace

std::span<const Command> rdp_open_commands() { return kCommands; }

} // namespace qarn::app
