/*
 * Hands the connection's typed secret and each answered one to remember_secret, queues the first
 * failure as notices, then answers the open command with the session id.
 */
#include "lib/open_tail.hpp"

#include "json/write.hpp"
#include "lib/credentials.hpp"

namespace qarn::app {

void remember_and_answer(const std::shared_ptr<OpenCompletion>& p, runtime::Sender<events::SessionEvent> events,
                         Uuid id) {
    std::optional<std::string_view> typed;
    if (p->typed) typed = p->typed->view();
    auto failed = remember_secret(*p->app, p->connection_id, typed, p->remember);
    // One notice of the first failure: a locked vault fails every store alike.
    for (const auto& a : p->answered) {
        auto also = remember_secret(*p->app, a.connection_id, a.secret.view(), a.remember);
        // A later store still runs after a failure; only its own failure is dropped.
        if (!failed) failed = std::move(also);
    }
    // A failed store never fails the open: the id is answered either way, after the notices are
    // sent.
    if (failed)
        for (Part& part : *failed) events.send(events::Notice{std::move(part)});
    p->later.answer(Answer::value(json::quote(id.str())));
}

} // namespace qarn::app
