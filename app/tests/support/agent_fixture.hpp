// A fixture for the agent tools and the chat turn: the command fixture
// with the assistant's state, short tool timings, and helpers that open
// real SSH sessions through ssh_open against an sshd fixture.
#pragma once

#include "lib/agent_gate.hpp"
#include "lib/copilot_state.hpp"
#include "sshd/sshd.hpp"
#include "support/command_fixture.hpp"
#include "support/echo_session.hpp"

#include <nlohmann/json.hpp>

namespace qarn::testing {

class AgentFixture : public CommandFixture {
  protected:
    void SetUp() override {
        CommandFixture::SetUp();
        copilot = app::CopilotState::open(tmp.path / "data");
        states->manage(copilot);
        timings = std::make_shared<app::AgentTimings>();
        timings->after_typing = std::chrono::milliseconds(300);
        timings->rdp_settle = std::chrono::milliseconds(100);
        states->manage(timings);
    }
    app::AgentHandle handle() const {
        app::AgentHandle h;
        h.app = state;
        h.copilot = copilot;
        h.services = const_cast<FakeServices*>(&services);
        h.timings = *timings;
        return h;
    }
    void set_mode(copilot::ApprovalMode mode) {
        copilot->change([&](copilot::Settings& s) { s.approval = mode; });
    }
    static agent::ToolCall tool(std::string name, nlohmann::json args = nlohmann::json::object(),
                                std::string id = "call-1") {
        return {std::move(id), std::move(name), json::Json::parse(args.dump())};
    }

    // A saved SSH connection to the server, and a live session of it opened
    // through ssh_open. Returns the session id ("" after a failed assertion).
    std::string open_ssh(const test::Sshd& server, const char* connection_id, std::string name) {
        Connection c = make_connection(connection_id, std::move(name));
        c.host = "127.0.0.1";
        c.port = server.port();
        c.username = server.login();
        add_connection(c);
        auto ch = std::make_shared<FakeChannel>();
        m_session_channels.push_back(ch);
        std::string args = std::string(R"({"connectionId":")") + connection_id + R"(","secret":)" +
                           nlohmann::json(test::Sshd::password()).dump() +
                           R"(,"remember":false,"cols":80,"rows":24,"onEvent":")" + services.add_channel(ch) + "\"}";
        auto r = call("ssh_open", args);
        EXPECT_TRUE(r.ok) << r.json;
        return r.ok ? nlohmann::json::parse(r.json).get<std::string>() : "";
    }
    Uuid uuid(const std::string& text) const { return Uuid::parse(text).value(); }
    // Where the call goes when its card is made now.
    app::Aim aim(const agent::ToolCall& call, const std::optional<Uuid>& focused) const {
        return app::take_aim(*state, call, focused);
    }
    // Runs the call on the session it resolves to now.
    Result<app::Contents> run_now(const agent::ToolCall& call, const std::optional<Uuid>& focused,
                                  runtime::StopSignal* stop = nullptr) const {
        return app::run_tool(handle(), call, aim(call, focused), stop);
    }
    // A 300-second sleep that no other process on the machine runs, so
    // test::wait_processes can tell whether it still runs on the server.
    static std::string unique_sleep() {
        return "sleep 300." + std::to_string(std::hash<std::string>()(Uuid::v4().str()) % 1000000);
    }

    std::shared_ptr<app::CopilotState> copilot;
    std::shared_ptr<app::AgentTimings> timings;

  private:
    std::vector<std::shared_ptr<FakeChannel>> m_session_channels;
};

} // namespace qarn::testing
