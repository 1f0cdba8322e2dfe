// Opening remote desktops in the core tests: the connection sequence run
// against the shadow-server fixture with a pin store in a temp folder, and
// the session's events read from its queue; input lists read from JSON.
#pragma once

#include "json/value.hpp"
#include "rdp/input.hpp"
#include "rdp/session.hpp"
#include "rdp/shadow.hpp" // tests/fixtures/rdp
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qarn::test {

// Polls `done` every 20 ms until it holds or the limit passes; its last answer.
template <class F> bool wait_for(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct Opened {
    std::optional<rdp::RdpSession> session;
    std::optional<AnyError> error;
    runtime::Receiver<events::SessionEvent> events;
    std::chrono::milliseconds took{0};
};

inline rdp::RdpParams params_for(std::string host, std::uint16_t port, std::string password) {
    rdp::RdpParams p;
    p.host = std::move(host);
    p.port = port;
    p.username = ShadowServer::user();
    p.password = Secret(password);
    p.width = 1024;
    p.height = 768;
    return p;
}

// Runs the connection sequence and waits (at most 60 s) for its outcome.
inline Opened open_desktop(rdp::RdpParams params, const Shared<KnownHosts>& trust,
                           rdp::StageLimits limits = {}, std::shared_ptr<runtime::OutputGate> gate = nullptr) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    auto promise = std::make_shared<std::promise<Result<rdp::RdpSession>>>();
    auto future = promise->get_future();
    auto began = std::chrono::steady_clock::now();
    rdp::connect(std::move(params), trust, std::move(tx),
                 [promise](Result<rdp::RdpSession> r) { promise->set_value(std::move(r)); }, limits,
                 std::move(gate));
    Opened out{std::nullopt, std::nullopt, std::move(rx), {}};
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the connection sequence did not finish";
        return out;
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    auto r = future.get();
    if (r.ok()) out.session.emplace(std::move(r).take());
    else out.error = std::move(r).take_error();
    return out;
}

// The next event within the limit, or nullopt.
inline std::optional<events::SessionEvent> next_event(runtime::Receiver<events::SessionEvent>& rx,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto p = rx.pop_until(std::chrono::steady_clock::now() + limit);
    if (p.status != runtime::Wait::Item) return std::nullopt;
    return std::move(p.item);
}

// Events until the queue closes (bounded by the limit).
inline std::vector<events::SessionEvent> drain_events(runtime::Receiver<events::SessionEvent>& rx,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<events::SessionEvent> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto p = rx.pop_until(deadline);
        if (p.status != runtime::Wait::Item) break;
        out.push_back(std::move(*p.item));
    }
    return out;
}

// The codes of the Notice events.
inline std::vector<std::string> notice_codes(const std::vector<events::SessionEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs)
        if (auto* n = std::get_if<events::Notice>(&e)) out.push_back(n->part.code);
    return out;
}

// The input records of a JSON list that must read cleanly.
inline std::vector<rdp::RdpInput> inputs_of(std::string_view json) {
    auto v = json::parse(json);
    EXPECT_TRUE(v.ok());
    auto list = rdp::read_inputs(*v);
    EXPECT_TRUE(list.ok()) << list.error().display();
    return list.ok() ? std::move(list).take() : std::vector<rdp::RdpInput>{};
}

// The outermost key of an error and the rest as texts, for messages.
inline std::vector<Part> parts_of(const AnyError& e) { return describe(e); }

} // namespace qarn::test
