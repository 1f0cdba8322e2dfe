// The MCP server on a real CopilotState in a temp folder, on a free
// loopback port with a known token, and services that record application
// events so a test can wait for one.
#pragma once

#include "lib/copilot_state.hpp"
#include "mcp/lifecycle.hpp"
#include "sshd/sshd.hpp"
#include "support/fake_shell.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qarn::testing {

inline constexpr const char* kMcpToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Services whose events a test can wait for from any thread.
class EventServices : public FakeServices {
  public:
    void emit(const std::string& name, std::string payload_json) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(name, std::move(payload_json));
        }
        m_cv.notify_all();
    }
    // The payloads of one event name, in order.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : m_events)
            if (n == name) out.push_back(nlohmann::json::parse(p));
        return out;
    }
    // Waits until `count` events of the name have come.
    bool wait_events(const std::string& name, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& e : m_events)
                n += e.first == name;
            return n >= count;
        });
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, std::string>> m_events;
};

inline std::string bearer(const std::string& token = kMcpToken) { return "Authorization: Bearer " + token; }

// A POST to "/mcp" with the JSON type, the test token and the body.
inline std::string mcp_post(std::string_view body, std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json", bearer()};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http_request("POST", "/mcp", headers, body);
}

class McpFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        copilot = app::CopilotState::open(tmp.path);
        port = test::free_loopback_port();
        ASSERT_NE(port, 0);
        copilot->change([&](app::Settings& s) {
            s.mcp_enabled = true;
            s.mcp_port = port;
            s.mcp_token = kMcpToken;
        });
    }
    void TearDown() override {
        // The services object goes with the test: no server may outlive it.
        copilot->change([](app::Settings& s) { s.mcp_enabled = false; });
        app::mcp::apply(host());
    }

    virtual app::mcp::McpHost host() {
        app::mcp::McpHost h;
        h.copilot = copilot;
        h.services = &services;
        h.run_tool = run_tool;
        h.limits = limits;
        return h;
    }
    void start() {
        app::mcp::apply(host());
        ASSERT_TRUE(running());
    }
    bool running() { return copilot->mcp_state.lock()->stop.has_value(); }

    // One request on a new connection; its answer.
    HttpReply exchange(const std::string& request) {
        RawHttp client(port);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send(request));
        auto reply = client.read();
        EXPECT_TRUE(reply.has_value()) << request.substr(0, 200);
        return reply.value_or(HttpReply{});
    }

    TempDir tmp;
    std::shared_ptr<app::CopilotState> copilot;
    EventServices services;
    std::uint16_t port = 0;
    app::mcp::ToolRunner run_tool;
    app::mcp::HttpLimits limits;
};

} // namespace qarn::testing
