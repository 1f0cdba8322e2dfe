// The SSH terminal tools: run_command on a channel of its own, typing into
// the terminal, and reading its screen.
#include "lib/agent_tools.hpp"

#include "agent/run_line.hpp"
#include "lib/cmd_error.hpp"
#include "ssh/exec_line.hpp"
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

// What goes to the login shell as it is: a line every shell reads alike,
// else the command as the model wrote it (and the user approved).
std::string login_shell_line(const agent::RunLine& run, ssh::ExecForm form) {
    return form == ssh::ExecForm::Posix || (run.read_only && run.any_shell) ? run.line : run.written;
}

// One command on its own channel, waited for within its limit and a grace.
Result<ssh::ExecOutput> exec(ssh::SshSession& session, std::string line, ssh::ExecForm form, std::int64_t secs,
                             runtime::StopSignal* stop) {
    auto slot = std::make_shared<runtime::Slot<Result<ssh::ExecOutput>>>();
    ssh::ExecId exec = session.exec(
        std::move(line), std::chrono::seconds(secs), [slot](Result<ssh::ExecOutput> r) { slot->put(std::move(r)); },
        form);
    Result<ssh::ExecOutput> out = AnyError::text("no answer");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs) + kExecGrace;
    switch (slot->wait(deadline, stop, &out)) {
    case runtime::SlotWait::Value:
        return out;
    case runtime::SlotWait::Stopped:
        // The remote command ends too; its answer is no longer awaited.
        session.stop_exec(exec);
        return stopped();
    default:
        session.stop_exec(exec);
        return UserError("ssh.execFailed").caused_by(AnyError::text("the session did not answer the command"));
    }
}

// Whether a failure that may say so came from a server without /bin/sh: a
// try of /bin/sh alone fails too. Then the command itself never ran.
bool server_lacks_sh(ssh::SshSession& session, const ssh::ExecOutput& out, runtime::StopSignal* stop) {
    if (!ssh::may_lack_sh(out.exit_status, out.output)) return false;
    auto probe = exec(session, ssh::kShProbe, ssh::ExecForm::AsIs, 10, stop);
    return probe.ok() && !probe.value().timed_out && probe.value().exit_status && *probe.value().exit_status != 0;
}

AnyError no_posix_shell() {
    return UserError("agent.noPosixShell")
        .caused_by(AnyError::text("the command did not run; sent again, it waits for the user's approval to run under "
                                  "the login shell, which may read it otherwise"));
}

Result<Contents> run_command(const AgentHandle& h, const Uuid& id, const Aim& aim, ssh::SshSession& session,
                             const json::Json& args, runtime::StopSignal* stop) {
    std::int64_t secs = limit_secs(args);
    auto run = agent::run_line(tool_args::text(args, "command"));
    if (!run) return line_feed_error();
    const bool alike = run->read_only && run->any_shell;
    ssh::ExecForm form = lock(h.copilot->without_sh)->contains(id) ? ssh::ExecForm::AsIs : ssh::ExecForm::Posix;
    // Found missing since the call was gated for sh: only a line that
    // every shell reads alike may go to the login shell unasked.
    if (form == ssh::ExecForm::AsIs && !aim.login_shell && !alike) return no_posix_shell();
    auto out = TRY(exec(session, login_shell_line(*run, form), form, secs, stop));
    if (form == ssh::ExecForm::Posix && server_lacks_sh(session, out, stop)) {
        lock(h.copilot->without_sh)->insert(id);
        // Only a line that every login shell reads as sh would goes on at
        // once; any other waits for the user's approval when sent again.
        if (!alike) return no_posix_shell();
        form = ssh::ExecForm::AsIs;
        out = TRY(exec(session, run->line, form, secs, stop));
    }
    return Contents{agent::text_content(exec_report(out, secs, form))};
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

std::string exec_report(const ssh::ExecOutput& out, std::int64_t secs, ssh::ExecForm form) {
    std::string text;
    if (out.exit_status) text += "exit code: " + std::to_string(*out.exit_status) + "\n";
    if (out.timed_out) text += "(stopped after " + std::to_string(secs) + "s timeout)\n";
    if (out.truncated) text += "(output truncated at 64 KB)\n";
    // Said, so that a relative path is not read against the terminal's directory.
    if (form == ssh::ExecForm::AsIs)
        text += "(the server has no /bin/sh: the command ran under the login shell, in the login directory)\n";
    else if (out.in_login_directory)
        text += "(the terminal's current directory is not known: the command runs in the login directory)\n";
    return text + clip(out.output);
}

Result<Contents> run_ssh_tool(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                              runtime::StopSignal* stop) {
    Uuid id = TRY(aimed_session(*h.app, aim));
    auto session = ssh_of(*h.app, id);
    if (call.name == "read_screen") {
        if (!session) return screenshot(h, id, stop);
        return read_terminal(*session.value());
    }
    if (!session) return std::move(session).take_error();
    if (call.name == "run_command") return run_command(h, id, aim, *session.value(), call.args, stop);
    return type_in_terminal(h, *session.value(), call.args, stop);
}

} // namespace qarn::app
