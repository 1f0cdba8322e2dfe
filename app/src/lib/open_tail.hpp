// The tail that the open commands share: once the connection step of a new
// session has its outcome, the failure is answered, or the session is
// registered and started, and the typed secret is stored when asked.
#pragma once

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/forwarder.hpp"
#include "runtime/runtime.hpp"
#include "text/secret.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn::app {

// What the completion needs; the pump is dropped as soon as the outcome is
// known, so a failed open's queue closes and its forwarder ends.
struct OpenCompletion {
    std::shared_ptr<AppState> app;
    Uuid connection_id;
    std::optional<Secret> typed; // the secret typed for this open, if any
    vault::Remember remember = vault::Remember::No;
    SessionMeta meta;
    std::optional<Pump> pump;
    Later later;
    // Passwords the user typed when a hop of the connection asked for one,
    // each kept for its own connection (the target's or a jump host's).
    struct Answered {
        Uuid connection_id;
        Secret secret;
        vault::Remember remember = vault::Remember::No;
    };
    std::vector<Answered> answered = {};
};

// After the session is up: the typed secret and the answered ones are
// stored when asked. A failure
// there leaves a running session that the page must be able to address and
// close, so the answer stays the session id and the failure goes out as
// notices. Runs off the session's own thread (the vault save writes a file).
void remember_and_answer(const std::shared_ptr<OpenCompletion>& p, runtime::Sender<events::SessionEvent> events,
                         Uuid id);

// The connection step's completion, on the session's thread. `wrap` makes
// the registry's Session of the handle; `kind` names it in the answer when
// the page went away meanwhile ("session", "desktop").
template <class S, class Wrap>
void complete_open(const std::shared_ptr<OpenCompletion>& p, Result<S> result, Wrap wrap, const char* kind) {
    Pump pump = std::move(*p->pump);
    p->pump.reset();
    if (!result.ok()) {
        auto error = std::move(result).take_error();
        pump.withdraw();
        { Pump released = std::move(pump); }
        p->later.answer(Answer::failure(std::move(error)));
        return;
    }
    S session = std::move(result).take();
    if (!pump.register_session(wrap(std::make_shared<S>(session)), p->meta)) {
        p->later.answer(Answer::failure(
            AnyError::text(std::string("the ") + kind + " was closed while it was connecting")));
        return;
    }
    session.start();
    runtime::spawn([p, events = pump.events(), id = pump.id()] { remember_and_answer(p, events, id); });
}

} // namespace qarn::app
