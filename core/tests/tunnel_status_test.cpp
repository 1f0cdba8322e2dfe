// The status hub: what each change publishes, in order.
#include "tunnel/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qarn::tunnel {
namespace {

// Holds the receiving end of the hub's queue. take() empties it without blocking, so a second call
// returns only what was published since the first.
struct Published {
    runtime::Receiver<events::SessionEvent> rx;
    std::vector<nlohmann::json> take() {
        std::vector<nlohmann::json> out;
        for (;;) {
            auto p = rx.try_pop();
            if (p.status != runtime::Wait::Item) return out;
            // Every event is expected to be a Tunnels event with a list in it; std::get and
            // value() throw on anything else, which fails the test.
            out.push_back(nlohmann::json::parse(std::get<events::Tunnels>(*p.item).json.value()));
        }
    }
};

// The hub gets the sending end and the caller the receiving end. Listen ports count up from 8000,
// so hub_of(2) has rules on 8000 and 8001. Making the hub already publishes a list, which is why
// each expectation starts with "starting".
std::pair<std::shared_ptr<Hub>, Published> hub_of(std::size_t rules) {
    auto [tx, rx] = runtime::make_queue<events::SessionEvent>();
    std::vector<Tunnel> list;
    for (std::size_t i = 0; i < rules; ++i)
        list.push_back(Tunnel{TunnelKind::Local, static_cast<std::uint16_t>(8000 + i), "127.0.0.1", 22});
    return {Hub::make(list, std::move(tx)), Published{std::move(rx)}};
}

// (state, error code or "", connections) of rule 0 in each list.
std::vector<std::string> rule0(const std::vector<nlohmann::json>& lists) {
    std::vector<std::string> out;
    for (const auto& l : lists) {
        const auto& r = l[0];
        // An empty error array means no error and gives nothing between the slashes, as in
        // "active//1". Otherwise the first part holds the code, as in
        // "active/tunnel.connectFailed/1".
        std::string code = r["error"].empty() ? "" : r["error"][0]["code"].get<std::string>();
        out.push_back(r["state"].get<std::string>() + "/" + code + "/" + std::to_string(r["connections"].get<int>()));
    }
    return out;
}

TEST(TunnelHub, FirstListHasEveryRuleStarting) {
    auto [hub, out] = hub_of(2);
    auto lists = out.take();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), 2u);
    for (const auto& r : lists[0]) {
        EXPECT_EQ(r["state"], "starting");
        EXPECT_TRUE(r["error"].empty());
        EXPECT_EQ(r["connections"], 0);
    }
}

// Each step publishes one list, so the expected rows follow the calls one by one. The error of the
// refused connection outlives it and is still there when the next one is counted; only
// established() clears it.
TEST(TunnelHub, RefusedThenSucceedingConnections) {
    auto [hub, out] = hub_of(1);
    hub->active(0);
    {
        // The guard counts the connection when it is made and takes it off at the end of the
        // scope, so the failure below is published with a count of 1 and the list after it with 0.
        auto g = hub->connection(0);
        hub->connection_failed(0, UserError("tunnel.connectFailed").with("dest", "h:1"));
    }
    {
        auto g = hub->connection(0);
        // Clears the rule's error while the guard still counts the connection: "active//1" comes
        // before "active//0".
        g.established();
    }
    EXPECT_EQ(rule0(out.take()), (std::vector<std::string>{
                                     "starting//0",
                                     "active//0",
                                     "active//1",
                                     "active/tunnel.connectFailed/1",
                                     "active/tunnel.connectFailed/0",
                                     "active/tunnel.connectFailed/1",
                                     "active//1",
                                     "active//0",
                                 }));
}

TEST(TunnelHub, EdgesStillPublish) {
    auto [hub, out] = hub_of(1);
    hub->failed(0, UserError("tunnel.bindFailed").with("port", 8000u));
    hub->active(5); // outside the list: nothing changes, the list still goes out
    {
        // Built directly rather than through connection(), so nothing was added to the count. Its
        // end must leave 0 and not wrap to a huge number, and it publishes a list all the same.
        ConnectionGuard g(hub, 0); // a guard over a count already at 0
    }
    EXPECT_EQ(rule0(out.take()), (std::vector<std::string>{
                                     "starting//0",
                                     "failed/tunnel.bindFailed/0",
                                     "failed/tunnel.bindFailed/0",
                                     "failed/tunnel.bindFailed/0",
                                 }));
}

} // namespace
} // namespace qarn::tunnel
