// The SSH terminal tools: run_command on a channel of its own, typing into
// the terminal, and reading its screen.
#include "lib/agent_tools.hpp"

#include "ssh/session.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultLimit = 60, kMaxLimit = 600;
// How long past its own limit a command may take to answer before the
// wait gives up on the session's worker.
constexpr auto kExecGrace = 60s;

AnyError stopped() { return AnyError::text("stopped"); }

std::int64_t limit_secs(const json::Json& args) {
    auto n = tool_args::integer(args, "timeout_secs");
    if (!n || *n < 0) return kDefaultLimit;
    return std::clamp<std::int64_t>(*n, 1, kMaxLimit);
}

std::string report(const ssh::ExecOutput& out, std::int64_t secs) {
    std::string text;
    if (out.exit_status) text += "exit code: " + std::to_string(*out.exit_status) + "\n";
    if (out.timed_out) text += "(stopped after " + std::to_string(secs) + "s timeout)\n";
    if (out.truncated) text += "(output truncated at 64 KB)\n";
    // Said, so that a relative path is not read against the terminal's directory.
    if (out.in_login_directory)
        text += "(the terminal's current directory is not known: the command runs in the login directory)\n";
    return text + clip(out.output);
}

Result<Contents> run_command(ssh::SshSession& session, const json::Json& args, runtime::StopSignal* stop) {
    std::int64_t secs = limit_secs(args);
    auto slot = std::make_shared<runtime::Slot<Result<ssh::ExecOutput>>>();
    ssh::ExecId exec = session.exec(tool_args::text(args, "command"), std::chrono::seconds(secs),
                                    [slot](Result<ssh::ExecOutput> r) { slot->put(std::move(r)); });
    Result<ssh::ExecOutput> out = AnyError::text("no answer");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs) + kExecGrace;
    switch (slot->wait(deadline, stop, &out)) {
    case runtime::SlotWait::Value:
        break;
    case runtime::SlotWait::Stopped:
        // The remote command ends too; its answer is no longer awaited.
        session.stop_exec(exec);
        return stopped();
    default:
        session.stop_exec(exec);
        return UserError("ssh.execFailed").caused_by(AnyError::text("the session did not answer the command"));
    }
    if (!out) return std::move(out).take_error();
    return Contents{agent::text_content(report(out.value(), secs))};
}

Result<Contents> type_in_terminal(const AgentHandle& h, ssh::SshSession& session, const json::Json& args,
                                  runtime::StopSignal* stop) {
    session.write(tool_args::typed(args));
    if (!runtime::sleep_unless_stopped(h.timings.after_typing, stop)) return stopped();
    return Contents{agent::text_content("Typed. Screen now:\n" + session.screen_text().text)};
}

Contents read_terminal(ssh::SshSession& session) {
    ssh::ScreenText s = session.screen_text();
    return {agent::text_content("Terminal " + std::to_string(s.cols) + "x" + std::to_string(s.rows) +
                                ", cursor at row " + std::to_string(s.cursor_row) + " col " +
                                std::to_string(s.cursor_col) + ":\n" + s.text)};
}

} // namespace

Result<Contents> run_ssh_tool(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                              runtime::StopSignal* stop) {
    Uuid id = TRY(aimed_session(*h.app, aim));
    auto session = ssh_of(*h.app, id);
    if (call.name == "read_screen") {
        if (!session) return screenshot(h, id, stop);
        return read_terminal(*session.value());
    }
    if (!session) return std::move(session).take_error();
    if (call.name == "run_command") return run_command(*session.value(), call.args, stop);
    return type_in_terminal(h, *session.value(), call.args, stop);
}

} // namespace qarn::app
