/*
 * Drives one chat turn: it sends the conversation to the model, has the host carry out the tools
 * asked for, adds their results and asks again. The loop in run() grows `conversation` for the
 * next request and `added` for the final result side by side, so whatever goes into one must go
 * into the other. The stop signal is tested after each blocking step. An answer without tool calls
 * gives the whole new conversation; any other end gives the messages as last sent.
 */
#include "copilot/run.hpp"

#include "text/uuid.hpp"

namespace qarn::copilot {
namespace {

Message user_text(const std::string& text) { return {Message::Role::User, {TextPart{text}}}; }

// Takes the list by value, so the caller's history stays as it was.
std::vector<Message> with(std::vector<Message> list, Message m) {
    list.push_back(std::move(m));
    return list;
}

// The assistant message of a reply; calls without a provider id get a
// local one here, so that the call and its result carry the same id.
Message assistant_of(ModelReply& reply) {
    Message m{Message::Role::Assistant, {}};
    if (!reply.text.empty()) m.parts.push_back(TextPart{reply.text});
    for (auto& call : reply.calls) {
        // Changes the reply itself, because run() later reads the id from there for the tool
        // result.
        if (call.id.empty()) call.id = Uuid::v4().str();
        m.parts.push_back(call);
    }
    return m;
}

std::optional<AnyError> finish_error(StopReason reason) {
    if (reason == StopReason::Length) return AnyError(UserError("ai.truncated"));
    if (reason == StopReason::ContentFilter) return AnyError(UserError("ai.refused").with("category", ""));
    return std::nullopt;
}

} // namespace

RunOutcome run(const ProviderConfig& config, Host& host, const std::vector<Message>& history, const std::string& prompt,
               runtime::StopSignal& stop, const StreamOptions& options) {
    std::vector<Message> conversation = with(history, user_text(prompt));
    const std::vector<Message> fallback = conversation;
    std::vector<Message> added{user_text(prompt)};
    std::optional<std::vector<Message>> sent;
    std::optional<AnyError> error;
    std::optional<StopReason> last_reason;
    bool final = false;
    const std::vector<agent::ToolSpec> tools = agent::tools();

    for (int turn = 0; turn < kMaxModelTurns && !stop.raised(); ++turn) {
        // Taken before the answer is added. A failure in the third request thus returns the tool
        // results of the first two, with no call left unanswered.
        sent = conversation;
        host.history(conversation);
        ModelRequest request;
        request.messages = conversation;
        // Trims only the copy being sent; `conversation` keeps its pictures for storage.
        trim_images(request.messages, 2);
        request.system = host.system_prompt();
        request.tools = tools;

        StreamOptions streaming = options;
        streaming.cancel = std::make_shared<Cancel>();
        Result<ModelReply> reply = AnyError::text("no reply");
        {
            // Links the run's stop to this request's own Cancel, which is new in each turn. The
            // shared pointer is captured by value, so the callback keeps the object alive.
            runtime::StopWatch watch(&stop, [cancel = streaming.cancel] { cancel->raise(); });
            reply = run_model(
                config, request,
                [&](std::string_view piece) {
                    if (!stop.raised()) host.text(piece);
                },
                streaming);
        }
        // Comes before the look at the reply, so a request ended by the stop leaves `error` empty.
        if (stop.raised()) break;
        if (!reply) {
            error = std::move(reply).take_error();
            break;
        }
        last_reason = reply->stop;
        Message answer = assistant_of(reply.value());
        conversation.push_back(answer);
        added.push_back(std::move(answer));
        if (reply->calls.empty()) {
            final = true;
            break;
        }
        // In the last turn the tools are not run, as no further request could carry their results.
        // The report has no status, so ai_error makes it "ai.badResponse".
        if (turn + 1 == kMaxModelTurns) {
            FailureReport limit;
            limit.message = "the model asked for tools again after " + std::to_string(kMaxModelTurns) + " requests";
            error = ai_error(config, limit);
            break;
        }
        Message results{Message::Role::User, {}};
        for (const auto& call : reply->calls) {
            if (stop.raised()) break;
            agent::ToolResult r = host.run_tool({call.id, call.name, call.args});
            results.parts.push_back(ToolResultPart{call.id, call.name, std::move(r.content), r.is_error});
        }
        // Results gathered before the stop are dropped, since some calls of the same answer may
        // have none.
        if (stop.raised()) break;
        conversation.push_back(results);
        added.push_back(std::move(results));
    }

    RunOutcome out;
    if (final) {
        out.messages = history;
        for (auto& m : added)
            out.messages.push_back(std::move(m));
        // `last_reason` is set here, because `final` becomes true only after a reply was read.
        out.error = finish_error(*last_reason);
        return out;
    }
    // `sent` is empty only if the stop was raised before the first turn.
    out.messages = sent ? std::move(*sent) : fallback;
    out.error = std::move(error);
    return out;
}

// Walks from newest to oldest and counts results, not pictures. With keep = 2 and picture results
// A, B, C in order of age, C and B stay and A gets the text; a result with three pictures counts
// once.
void trim_images(std::vector<Message>& messages, std::size_t keep) {
    std::size_t kept = 0;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->role != Message::Role::User) continue;
        for (auto p = m->parts.rbegin(); p != m->parts.rend(); ++p) {
            auto* result = std::get_if<ToolResultPart>(&*p);
            if (!result) continue;
            bool has_image = false;
            for (const auto& c : result->content)
                has_image |= std::holds_alternative<agent::ImageContent>(c);
            if (!has_image) continue;
            if (kept < keep) {
                ++kept;
                continue;
            }
            for (auto& c : result->content)
                if (std::holds_alternative<agent::ImageContent>(c)) c = agent::text_content(kOmittedScreenshot);
        }
    }
}

} // namespace qarn::copilot
