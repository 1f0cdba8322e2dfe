#include "mcp/tool_call.hpp"

#include "copilot/model.hpp"
#include "lib/agent_gate.hpp"
#include "lib/cmd_error.hpp"
#include "runtime/fiber.hpp"
#include "json/value.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

namespace qarn::app::mcp {
namespace {

using chats::ToolItem;
using chats::ToolStatus;

// One call from its first report to its result.
struct CallRun {
    AgentHandle h;
    agent::ToolCall call;
    Aim aim; // resolved once, when the item is made
    ToolItem item;
    ItemReporter report;
    ToolDone done;
    // Raised when the client goes away: ends the wait and stops the tool.
    std::shared_ptr<runtime::StopSignal> abandon;
    bool finished = false; // the result has gone to `done`

    void finish(agent::ToolResult result) {
        if (std::exchange(finished, true)) return;
        done(std::move(result));
    }

    void deny() {
        item.status = ToolStatus::Denied;
        item.output.reset();
        report(item);
        finish(agent::ToolResult{call.id, {agent::text_content(kDenialText)}, true});
    }

    // The tool waits (an SSH command, the pause after typing, a desktop's
    // picture), so it runs as a fiber: its waits park the fiber and hold
    // no thread. An exception escaping the tool answers as its error.
    static void run(std::shared_ptr<CallRun> self) {
        self->item.status = ToolStatus::Running;
        self->report(self->item);
        runtime::spawn_fiber(
            [self] {
                auto outcome = run_tool(self->h, self->call, self->aim, self->abandon.get());
                if (!outcome.ok()) return self->fail(copilot::error_text(outcome.error()));
                self->item.status = ToolStatus::Done;
                self->item.output = display_output(outcome.value());
                self->report(self->item);
                self->finish(agent::ToolResult{self->call.id, std::move(outcome).take(), false});
            },
            [self](const std::string& what) { self->fail(what); });
    }

    void fail(const std::string& text) {
        if (finished) return;
        item.status = ToolStatus::Error;
        item.output = text;
        report(item);
        finish(agent::ToolResult{call.id, {agent::text_content(text)}, true});
    }
};

// The wait for the user's answer: the first of the answer (or a dropped
// slot), the end of the approval wait, and the client going away settles
// it. An answer stored by the time the timer fires wins over the timer.
class ApprovalWait : public std::enable_shared_from_this<ApprovalWait> {
  public:
    explicit ApprovalWait(std::shared_ptr<CallRun> run)
        : m_run(std::move(run)), m_strand(boost::asio::make_strand(runtime::io())), m_timer(m_strand) {}

    void start(const std::shared_ptr<runtime::StopSignal>& abandon) {
        auto& copilot = *m_run->h.copilot;
        {
            auto approvals = lock(copilot.approvals);
            approvals->emplace(m_request, PendingApproval{std::nullopt, m_slot});
        }
        announce();
        // The pending timer keeps the wait alive until it is settled; every
        // outcome is settled on the wait's strand, one after the other.
        m_timer.expires_after(m_run->h.timings.approval_wait);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->settle(self->m_slot->peek().value_or(false));
        });
        std::weak_ptr<ApprovalWait> weak = shared_from_this();
        // agent_approve stores the answer under the approvals lock, so the
        // wait is settled later, from the strand, which takes that lock.
        m_slot->on_settled([weak] { post_settle(weak, std::nullopt); });
        abandon->on_raise([weak] { post_settle(weak, false); });
    }

  private:
    // `decision` none: the slot's answer, false when it was dropped.
    static void post_settle(const std::weak_ptr<ApprovalWait>& weak, std::optional<bool> decision) {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->m_strand, [self, decision] {
            self->settle(decision ? *decision : self->m_slot->peek().value_or(false));
        });
    }

    void announce() {
        auto& run = *m_run;
        run.h.emit("agent-approval", json::dump_compact(approval_announcement(*run.h.app, m_request, run.item, run.call,
                                                                              run.aim, false)));
    }

    void settle(bool approved) {
        if (m_settled) return;
        m_settled = true;
        m_timer.cancel();
        lock(m_run->h.copilot->approvals)->erase(m_request);
        if (approved) return CallRun::run(std::move(m_run));
        m_run->deny();
    }

    std::shared_ptr<CallRun> m_run;
    Uuid m_request = Uuid::v4();
    std::shared_ptr<runtime::Slot<bool>> m_slot = std::make_shared<runtime::Slot<bool>>();
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timer;
    bool m_settled = false; // on the strand
};

} // namespace

void mcp_call(const AgentHandle& h, const std::string& name, json::Json args, std::shared_ptr<runtime::StopSignal> abandon,
              ToolDone done) {
    auto run = std::make_shared<CallRun>();
    run->h = h;
    run->call = agent::ToolCall{"mcp-" + Uuid::v4().str(), name, std::move(args)};
    std::optional<Uuid> focused = *lock(h.copilot->focused);
    run->aim = take_aim(h, run->call, focused);
    run->item = new_tool_item(h, run->call, run->aim, chats::ToolSource::Mcp);
    run->report = activity_reporter(h);
    run->done = std::move(done);
    run->abandon = abandon;
    run->report(run->item);
    if (auto refused = refusal(run->call)) return run->fail(copilot::error_text(*refused));
    if (runs_without_asking(h.copilot->settings().approval, run->call, in_login_shell(run->call, run->aim)))
        return CallRun::run(std::move(run));
    if (abandon->raised()) return run->deny();
    auto wait = std::make_shared<ApprovalWait>(std::move(run));
    wait->start(abandon);
}

void start_at_startup(const States& states, shell::Services& services) {
    AgentHandle h;
    h.app = states.get<AppState>();
    h.copilot = states.get<CopilotState>();
    h.services = &services;
    if (auto timings = states.get<AgentTimings>()) h.timings = *timings;
    if (!h.app || !h.copilot) return;
    runtime::spawn([host = mcp_host(h)] { apply(host); });
}

McpHost mcp_host(const AgentHandle& h) {
    McpHost host;
    host.copilot = h.copilot;
    host.services = h.services;
    std::weak_ptr<AppState> app = h.app;
    std::weak_ptr<CopilotState> copilot = h.copilot;
    host.run_tool = [app, copilot, services = h.services, timings = h.timings](
                        const std::string& name, json::Json args, std::shared_ptr<runtime::StopSignal> abandon, ToolDone done) {
        AgentHandle call_handle{app.lock(), copilot.lock(), services, timings};
        if (!call_handle.app || !call_handle.copilot)
            return done(agent::ToolResult{"", {agent::text_content("the application is shutting down")}, true});
        mcp_call(call_handle, name, std::move(args), std::move(abandon), std::move(done));
    };
    return host;
}

} // namespace qarn::app::mcp
