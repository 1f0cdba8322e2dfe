/*
 * Carries an agent tool call from its pending transcript item to its final result. The calling
 * thread runs execute, which reports the item, passes the gate, runs the tool and reports the
 * outcome. When the user must decide, gate parks a slot in the shared approvals map under a fresh
 * request id, announces it and blocks. Another thread fills that slot through answer_approval or
 * deny_chat_approvals, both of which look the entry up under the same lock.
 */
#include "lib/agent_gate.hpp"

#include "agent/risk.hpp"
#include "agent/run_line.hpp"
#include "copilot/model.hpp"
#include "lib/cmd_error.hpp"
#include "lib/commands.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

using chats::ToolItem;
using chats::ToolStatus;

// A route without an event channel announces nothing, yet the gate still waits until an answer, a
// stop or the deadline.
void announce(const AgentHandle& h, const Uuid& request, const ToolItem& item, const agent::ToolCall& call,
              const Aim& aim, const std::optional<ApprovalRoute>& route) {
    std::string text = json::dump_compact(approval_announcement(*h.app, request, item, call, aim, route.has_value()));
    if (!route)
        h.emit("agent-approval", std::move(text));
    else if (route->events)
        (void)route->events->send_json(text);
}

agent::ToolResult denial(const agent::ToolCall& call) { return {call.id, {agent::text_content(kDenialText)}, true}; }

} // namespace

ToolItem new_tool_item(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, chats::ToolSource source) {
    ToolItem item;
    item.id = call.id;
    item.tool = call.name;
    item.summary = summary(*h.app, call, aim);
    item.status = ToolStatus::Pending;
    item.source = source;
    if (call.name == "run_command")
        if (auto run = agent::run_line(tool_args::text(call.args, "command"))) {
            // For a login shell, runs is filled in only when the line is read-only, reads alike in
            // any shell and differs from what the model wrote; otherwise it stays unset.
            item.login_shell = in_login_shell(call, aim);
            if (!item.login_shell)
                item.runs = run->shown;
            else if (run->read_only && run->any_shell && run->line != run->written)
                item.runs = run->line;
        }
    return item;
}

json::Json approval_announcement(AppState& app, const Uuid& request, const ToolItem& item, const agent::ToolCall& call,
                                 const Aim& aim, bool chat_route) {
    json::Json j = json::Json::object();
    if (chat_route) j["type"] = "approval";
    j["requestId"] = request.str();
    if (chat_route)
        j["toolId"] = item.id;
    else
        j["item"] = chats::tool_item_json(item);
    j["text"] = sent_text(app, call);
    j["target"] = nullptr;
    // open_connection asks too, but acts on no session.
    bool sessionless =
        call.name == "list_connections" || call.name == "list_sessions" || call.name == "open_connection";
    if (aim.session && !sessionless)
        if (auto meta = session_meta(app, *aim.session)) {
            json::Json target = json::Json::object();
            target["sessionId"] = aim.session->str();
            target["name"] = meta->name;
            target["host"] = meta->host;
            j["target"] = std::move(target);
        }
    return j;
}

ItemReporter activity_reporter(const AgentHandle& h) {
    // The handle is captured by value, so the reporter may outlive the caller's copy.
    return [h](const ToolItem& item) {
        json::Json j = json::Json::object();
        j["item"] = chats::tool_item_json(item);
        h.emit("agent-activity", json::dump_compact(j));
    };
}

bool runs_without_asking(copilot::ApprovalMode mode, const agent::ToolCall& call, bool login_shell) {
    // Risk rating takes the other JSON type, so the arguments go through text; if that text does
    // not parse, the call is rated with null arguments.
    auto args = json::parse(json::dump_compact(call.args));
    std::uint8_t level = agent::risk(call.name, args.ok() ? args.value() : json::Value::null());
    // Raises level 1 to 2 when the login shell might read the line differently. In Dangerous mode
    // such a command then asks, while the same command outside a login shell runs at once. Level 0
    // and Auto are unaffected.
    if (login_shell && level == 1) {
        auto run = agent::run_line(tool_args::text(call.args, "command"));
        if (!run || !run->any_shell) level = 2;
    }
    return level == 0 || mode == copilot::ApprovalMode::Auto ||
           (mode == copilot::ApprovalMode::Dangerous && level == 1);
}

bool gate(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, const ToolItem& item,
          const std::optional<ApprovalRoute>& route, runtime::StopSignal* stop) {
    copilot::ApprovalMode mode = h.copilot->settings().approval;
    if (runs_without_asking(mode, call, in_login_shell(call, aim))) return true;
    auto slot = std::make_shared<runtime::Slot<bool>>();
    Uuid request = Uuid::v4();
    {
        // The entry must be in the map before the announcement goes out, or a quick answer would
        // find no request and be dropped. The lock ends with this block because the answering
        // thread needs it while this one waits.
        auto approvals = lock(h.copilot->approvals);
        approvals->emplace(request, PendingApproval{route ? std::optional<Uuid>(route->chat) : std::nullopt, slot});
    }
    announce(h, request, item, call, aim, route);
    bool approved = false;
    auto outcome = slot->wait(std::chrono::steady_clock::now() + h.timings.approval_wait, stop, &approved);
    {
        auto approvals = lock(h.copilot->approvals);
        // Does nothing after an answer, which has already removed the entry; after a timeout or a
        // stop it keeps a dead request from staying in the map.
        approvals->erase(request);
    }
    // Both parts are needed: a wait that ended without a value is a denial, and so is a value of
    // false.
    return outcome == runtime::SlotWait::Value && approved;
}

agent::ToolResult execute(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim, ToolItem item,
                          const ItemReporter& report, const std::optional<ApprovalRoute>& route,
                          runtime::StopSignal* stop) {
    // stop may be null, in which case the call cannot be stopped.
    auto stopped = [&] { return stop && stop->raised(); };
    auto deny = [&] {
        item.status = ToolStatus::Denied;
        item.output.reset();
        report(item);
        return denial(call);
    };
    auto fail = [&](const AnyError& error) {
        std::string text = copilot::error_text(error);
        item.status = ToolStatus::Error;
        item.output = text;
        report(item);
        return agent::ToolResult{call.id, {agent::text_content(text)}, true};
    };
    report(item);
    // Checked before the gate, so the user is not asked about a call that is refused anyway.
    if (auto refused = refusal(call)) return fail(*refused);
    // The second check catches a stop raised after the approval, or one raised when the mode let
    // the call through without a wait.
    if (!gate(h, call, aim, item, route, stop) || stopped()) return deny();
    item.status = ToolStatus::Running;
    report(item);
    auto outcome = run_tool(h, call, aim, stop);
    // A stopped call ends as the turn's unfinished items do.
    if (stopped()) return deny();
    if (outcome.ok()) {
        item.status = ToolStatus::Done;
        item.output = display_output(outcome.value());
        report(item);
        return {call.id, std::move(outcome).take(), false};
    }
    return fail(outcome.error());
}

void answer_approval(CopilotState& copilot, const Uuid& request, bool approved) {
    auto approvals = lock(copilot.approvals);
    auto it = approvals->find(request);
    if (it == approvals->end()) return;
    it->second.reply->put(approved); // never blocks; a wait that has ended ignores it
    // Removing the entry makes the first answer final; a second one for the same id finds nothing.
    approvals->erase(it);
}

void deny_chat_approvals(CopilotState& copilot, const Uuid& chat) {
    auto approvals = lock(copilot.approvals);
    for (auto it = approvals->begin(); it != approvals->end();) {
        // Entries made without a route hold no chat id and so never equal this one; approvals of
        // MCP calls stay pending.
        if (it->second.chat == chat) {
            it->second.reply->put(false);
            it = approvals->erase(it);
        } else {
            ++it;
        }
    }
}

Result<AgentHandle> agent_handle(const Call& call) {
    AgentHandle h;
    h.app = TRY(call.state<AppState>());
    h.copilot = TRY(call.state<CopilotState>());
    h.services = &call.services();
    // The timings are optional, unlike the two states above: when none are registered, the handle
    // keeps its defaults.
    if (auto timings = call.state<AgentTimings>(); timings.ok()) h.timings = *timings.value();
    return h;
}

namespace {

Answer cmd_agent_approve(Call& call) {
    auto copilot = QARN_NEED(call.state<CopilotState>());
    Uuid request = QARN_NEED(call.args().uuid("requestId"));
    bool approved = QARN_NEED(call.args().boolean("approved"));
    // An id that is no longer pending is ignored here, so the page gets null whether or not its
    // answer took effect.
    answer_approval(*copilot, request, approved);
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"agent_approve", cmd_agent_approve},
};

} // namespace

std::span<const Command> agent_approve_commands() { return kCommands; }

} // namespace qarn::app
