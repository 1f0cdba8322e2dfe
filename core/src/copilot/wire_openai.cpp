// OpenAI-compatible Chat Completions, streamed: OpenAI's own endpoint, any
// server that speaks it, and Ollama under its root's "/v1".
#include "copilot/wire.hpp"

namespace qarn::copilot::wire {
namespace {

using json::Json;

// One text entry of a content array, used for the user's text and for the heading above tool
// pictures.
Json text_item(const std::string& text) {
    Json j = Json::object();
    j["type"] = "text";
    j["text"] = text;
    return j;
}

// This format takes an image as a URL, so the bytes are put into a data URL: a PNG whose data is
// "AAAA" becomes "data:image/png;base64,AAAA". The data must already be base64.
Json image_item(const agent::ImageContent& img) {
    Json url = Json::object();
    url["url"] = "data:" + std::string(img.mime == "image/jpeg" ? "image/jpeg" : "image/png") + ";base64," + img.data;
    Json j = Json::object();
    j["type"] = "image_url";
    j["image_url"] = std::move(url);
    return j;
}

// A user or assistant message; tool results become "tool" messages, and
// their pictures follow in one user message (tool messages carry text only).
void add_message(Json& out, const Message& m) {
    // An assistant turn becomes exactly one message: its text parts are joined with nothing
    // between them, and its calls are listed beside that text.
    if (m.role == Message::Role::Assistant) {
        std::string text;
        Json calls = Json::array();
        for (const auto& p : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&p)) text += t->text;
            if (const auto* c = std::get_if<ToolCallPart>(&p)) {
                Json fn = Json::object();
                fn["name"] = c->name;
                // Here the arguments are a string that holds JSON, not a nested object, so they
                // are dumped to text. Arguments that are not an object become "{}".
                fn["arguments"] = json::dump_compact(c->args.is_object() ? c->args : Json::object());
                Json call = Json::object();
                call["id"] = c->id;
                call["type"] = "function";
                call["function"] = std::move(fn);
                calls.push_back(std::move(call));
            }
        }
        Json msg = Json::object();
        msg["role"] = "assistant";
        // A turn with calls and no text gets null content; a turn with neither gets an empty
        // string.
        msg["content"] = text.empty() && !calls.empty() ? Json(nullptr) : Json(text);
        if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        out.push_back(std::move(msg));
        return;
    }
    Json user = Json::array();
    // Pictures wait here while tool messages go straight to out. The API wants the tool messages
    // right after the assistant message that made the calls, so no user message may come between
    // them.
    Json pictures = Json::array();
    for (const auto& p : m.parts) {
        if (const auto* t = std::get_if<TextPart>(&p)) {
            user.push_back(text_item(t->text));
        } else if (const auto* r = std::get_if<ToolResultPart>(&p)) {
            std::string text;
            for (const auto& c : r->content) {
                if (const auto* ct = std::get_if<agent::TextContent>(&c)) {
                    // Text items are joined by a newline, so "a" and "b" give "a\nb".
                    text += (text.empty() ? "" : "\n") + ct->text;
                } else {
                    // The heading is added once, before the first picture of the message, however
                    // many results carry pictures.
                    if (pictures.empty()) pictures.push_back(text_item("Pictures returned by the tools above:"));
                    pictures.push_back(image_item(std::get<agent::ImageContent>(c)));
                }
            }
            Json msg = Json::object();
            msg["role"] = "tool";
            msg["tool_call_id"] = r->call_id;
            // A tool message has no error flag, so a failure is marked in its text: "not found"
            // becomes "Error: not found".
            msg["content"] = r->is_error ? "Error: " + text : text;
            out.push_back(std::move(msg));
        }
    }
    // Pictures come ahead of the user's own text. Two tool results, the first with a picture,
    // followed by the text "go" give two tool messages and then one user message holding heading,
    // picture and "go". If there are only text results, no user message is added.
    for (auto& item : user) pictures.push_back(std::move(item)); // one user message after the tool messages
    user = std::move(pictures);
    if (!user.empty()) {
        Json msg = Json::object();
        msg["role"] = "user";
        msg["content"] = std::move(user);
        out.push_back(std::move(msg));
    }
}

// Gathers one reply from its chunks. Text is added to m_reply as it comes, while tool calls stay
// in m_calls until finish(), because this format sends no event when a single call ends. Nothing
// is reset, so each reply needs a decoder of its own.
class OpenAiDecoder : public Decoder {
public:
    bool event(const SseEvent& ev, const std::function<void(std::string_view)>& on_text) override {
        // This marker is not JSON, so it has to be caught before read_event, which would refuse it
        // and fail the reply.
        if (ev.data == "[DONE]") {
            m_done = true;
            return true;
        }
        auto read = read_event(ev.data);
        if (!read) return fail(read.error().display());
        const json::Value& j = read.value();
        if (const json::Value* error = j.find("error")) {
            FailureReport r;
            r.response = json::to_json(j);
            r.message = error_message(*r.response).value_or("the provider reported an error");
            // The error may be something other than an object, which has no members to look up. A
            // code that is not a string, such as a number, leaves r.code unset.
            if (error->is_object())
                if (const std::string* code = string_at(*error, "code")) r.code = *code;
            m_failure = std::move(r);
            return false;
        }
        const json::Value* choices = j.find("choices");
        // Chunks without choices are normal, for example one that carries only usage figures.
        if (!choices || !choices->is_array() || choices->items().empty()) return true;
        // Only the first choice is read.
        const json::Value& choice = choices->items()[0];
        if (!choice.is_object()) return true;
        if (const json::Value* delta = object_at(choice, "delta")) {
            if (const std::string* text = string_at(*delta, "content")) {
                if (m_reply.text.size() + text->size() > kMaxReplyText) return fail("the answer is longer than 4 MiB");
                m_reply.text += *text;
                // Empty pieces are common, as in a first chunk that only names the role, and are
                // not passed on to the listener.
                if (!text->empty()) on_text(*text);
            }
            if (const json::Value* calls = delta->find("tool_calls"); calls && calls->is_array())
                for (const auto& tc : calls->items())
                    if (tc.is_object() && !call_delta(tc)) return false;
        }
        // finish_reason is null until the last chunk of the choice; string_at takes null as
        // absent, so m_finish stays unset until then.
        if (const std::string* finish = string_at(choice, "finish_reason")) m_finish = *finish;
        return true;
    }

    // Call once, after the last event, because it moves m_reply out. The reply counts as complete
    // when a finish_reason was seen; without one it is cut off.
    std::variant<ModelReply, FailureReport> finish() override {
        if (m_failure) return *m_failure;
        if (!m_finish) return cut_off();
        // The map is ordered by index, so calls come out in index order even if their pieces
        // arrived interleaved.
        for (auto& [index, call] : m_calls) m_reply.calls.push_back({call.id, call.name, parse_arguments(call.args)});
        if (*m_finish == "length") m_reply.stop = StopReason::Length;
        else if (*m_finish == "tool_calls" || *m_finish == "function_call") m_reply.stop = StopReason::ToolUse;
        else if (*m_finish == "content_filter") m_reply.stop = StopReason::ContentFilter;
        else m_reply.stop = StopReason::Stop;
        return settle(std::move(m_reply));
    }

private:
    struct Call {
        std::string id, name, args;
    };
    // One entry of "tool_calls": a piece of the call at its index.
    bool call_delta(const json::Value& tc) {
        auto index = index_at(tc);
        if (!index) return fail(index.error().display());
        // The cap applies only to an index not seen before, so with 64 calls open, further pieces
        // of those 64 still get through.
        if (!m_calls.contains(*index) && m_calls.size() >= kMaxCalls) return fail("the answer holds too many tool calls");
        // The first piece for an index creates the call and later ones find it again.
        Call& call = m_calls[*index];
        if (const std::string* id = string_at(tc, "id")) call.id = *id;
        if (const json::Value* fn = object_at(tc, "function")) {
            if (const std::string* name = string_at(*fn, "name")) {
                // Names come in pieces too, and no piece may grow without end.
                if (call.name.size() + name->size() > kMaxArgs) return fail("a tool call's name is too long");
                if (!m_call_text.take(name->size())) return fail(kCallsTextTooLong);
                call.name += *name;
            }
            if (const std::string* piece = string_at(*fn, "arguments")) {
                // The call's own cap is tested before the shared budget, so a piece refused here
                // takes nothing from the budget.
                if (call.args.size() + piece->size() > kMaxArgs) return fail("a tool call's arguments are too long");
                if (!m_call_text.take(piece->size())) return fail(kCallsTextTooLong);
                // Pieces are joined as raw text: {"pa and th":1} become {"path":1}.
                call.args += *piece;
            }
        }
        return true;
    }
    bool fail(std::string message) {
        FailureReport r;
        r.message = std::move(message);
        m_failure = std::move(r);
        return false;
    }
    ModelReply m_reply;
    CallTextBudget m_call_text;
    std::map<std::uint32_t, Call> m_calls;
    // Empty until a finish_reason arrives, which is how finish() knows that the reply ended.
    std::optional<std::string> m_finish;
    bool m_done = false;
    std::optional<FailureReport> m_failure;
};

// For Ollama the base may be given with or without "/v1": "host", "host/v1" and "host/v1/" all end
// up as "host/v1". The slashes must go first, or the "/v1" ending would be missed and added twice.
// Other providers' bases lose only their trailing slashes.
std::string trimmed_base(const ProviderConfig& config) {
    std::string base = config.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (config.kind == ProviderKind::Ollama) {
        if (base.ends_with("/v1")) base.resize(base.size() - 3);
        base += "/v1";
    }
    return base;
}

} // namespace

Json openai_body(const ProviderConfig& config, const ModelRequest& request) {
    Json body = Json::object();
    body["model"] = config.model;
    Json messages = Json::array();
    // The system prompt travels as the first message, ahead of the conversation.
    if (!request.system.empty()) {
        Json sys = Json::object();
        sys["role"] = "system";
        sys["content"] = request.system;
        messages.push_back(std::move(sys));
    }
    for (const auto& m : request.messages) add_message(messages, m);
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : request.tools) {
            Json fn = Json::object();
            fn["name"] = t.name;
            fn["description"] = t.description;
            fn["parameters"] = t.parameters;
            Json tool = Json::object();
            tool["type"] = "function";
            tool["function"] = std::move(fn);
            tools.push_back(std::move(tool));
        }
        body["tools"] = std::move(tools);
    }
    // The token limit has a different name for Ollama than for the other servers, and the
    // reasoning setting is written only for the others.
    if (config.kind == ProviderKind::Ollama) {
        body["max_tokens"] = request.max_tokens;
    } else {
        body["max_completion_tokens"] = request.max_tokens;
        if (request.reasoning) body["reasoning_effort"] = "medium";
    }
    add_extras(body, config);
    // Set after the extras, so that they cannot turn off the streaming that the decoder needs.
    body["stream"] = true;
    return body;
}

// Only "/chat/completions" is added, so for a provider other than Ollama the configured base must
// already contain any version segment.
Endpoint openai_endpoint(const ProviderConfig& config) {
    Endpoint e{trimmed_base(config) + "/chat/completions",
               {"content-type: application/json", "accept: text/event-stream"}};
    if (config.api_key) e.headers.push_back("authorization: Bearer " + std::string(config.api_key->view()));
    return e;
}

std::unique_ptr<Decoder> openai_decoder() { return std::make_unique<OpenAiDecoder>(); }

} // namespace qarn::copilot::wire
