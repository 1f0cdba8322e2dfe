// Anthropic's Messages API, streamed.
#include "copilot/wire.hpp"

namespace qarn::copilot::wire {
namespace {

using json::Json;

// Content that is not text must be an ImageContent, since std::get throws on another alternative.
// The image data goes out as it is, so it must already be base64.
Json content_json(const agent::Content& c) {
    Json j = Json::object();
    if (const auto* t = std::get_if<agent::TextContent>(&c)) {
        j["type"] = "text";
        j["text"] = t->text;
        return j;
    }
    const auto& img = std::get<agent::ImageContent>(c);
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = img.mime == "image/jpeg" ? "image/jpeg" : "image/png";
    source["data"] = img.data;
    j["type"] = "image";
    j["source"] = std::move(source);
    return j;
}

// Turns one message part into one content block. A tool call and its result are separate blocks in
// different messages, and the API pairs them by id: what goes out as "id" here must come back as
// "tool_use_id".
Json part_json(const MessagePart& part) {
    Json j = Json::object();
    if (const auto* t = std::get_if<TextPart>(&part)) {
        j["type"] = "text";
        j["text"] = t->text;
    } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        j["type"] = "tool_use";
        j["id"] = call->id;
        j["name"] = call->name;
        // The API takes only an object as input, so arguments of another type are sent as {}.
        j["input"] = call->args.is_object() ? call->args : Json::object();
    } else {
        const auto& r = std::get<ToolResultPart>(part);
        j["type"] = "tool_result";
        j["tool_use_id"] = r.call_id;
        Json content = Json::array();
        for (const auto& c : r.content) content.push_back(content_json(c));
        if (content.empty()) content.push_back(content_json(agent::text_content("")));
        j["content"] = std::move(content);
        // Written only for a failed call; the API takes a missing is_error as false.
        if (r.is_error) j["is_error"] = true;
    }
    return j;
}

// Gathers one reply from its events. Text goes straight into m_reply, while a tool call is built
// up in m_blocks from its start event to its stop event and only then joins m_reply.calls. The
// first failure is kept in m_failure for finish() to return. Nothing is reset, so each reply needs
// a decoder of its own.
class AnthropicDecoder : public Decoder {
public:
    bool event(const SseEvent& ev, const std::function<void(std::string_view)>& on_text) override {
        auto read = read_event(ev.data);
        if (!read) return fail(read.error().display());
        const json::Value& j = read.value();
        const std::string* type = string_at(j, "type");
        // An event without a type is passed over, and so is one whose type matches no branch
        // below, such as a ping. A new kind of event therefore does not stop the stream.
        if (!type) return true;
        if (*type == "content_block_start") {
            const json::Value* block = object_at(j, "content_block");
            const std::string* kind = block ? string_at(*block, "type") : nullptr;
            if (kind && *kind == "tool_use") {
                // Finished and open calls count together: with 60 finished and 4 open, the next
                // start is refused.
                if (m_reply.calls.size() + m_blocks.size() >= kMaxCalls) return fail("the answer holds too many tool calls");
                auto index = index_at(j);
                if (!index) return fail(index.error().display());
                Block b;
                b.tool = true;
                if (const std::string* id = string_at(*block, "id")) b.id = *id;
                if (const std::string* name = string_at(*block, "name")) {
                    if (!m_call_text.take(name->size())) return fail(kCallsTextTooLong);
                    b.name = *name;
                }
                // Only tool_use blocks are stored. Deltas and stops of text blocks carry an index
                // too, but find no entry here and are ignored.
                m_blocks[*index] = std::move(b);
            }
        } else if (*type == "content_block_delta") {
            const json::Value* delta = object_at(j, "delta");
            const std::string* kind = delta ? string_at(*delta, "type") : nullptr;
            if (kind && *kind == "text_delta") {
                const std::string* text = string_at(*delta, "text");
                if (!text) return true;
                // Checked before the append, so neither m_reply nor the listener gets text beyond
                // the cap.
                if (m_reply.text.size() + text->size() > kMaxReplyText) return fail("the answer is longer than 4 MiB");
                m_reply.text += *text;
                on_text(*text);
            } else if (kind && *kind == "input_json_delta") {
                auto index = index_at(j);
                if (!index) return fail(index.error().display());
                auto it = m_blocks.find(*index);
                const std::string* piece = string_at(*delta, "partial_json");
                if (it != m_blocks.end() && piece) {
                    // The call's own cap comes first, then the budget shared by the whole reply.
                    // Arguments of four calls at 4 MiB each would use up all 16 MiB, and names
                    // draw on the same budget.
                    if (it->second.args.size() + piece->size() > kMaxArgs) return fail("a tool call's arguments are too long");
                    if (!m_call_text.take(piece->size())) return fail(kCallsTextTooLong);
                    it->second.args += *piece;
                }
            }
        } else if (*type == "content_block_stop") {
            auto index = index_at(j);
            if (!index) return fail(index.error().display());
            auto it = m_blocks.find(*index);
            if (it != m_blocks.end()) {
                // Arguments arrive as fragments that are not valid JSON on their own, so they are
                // parsed only once the block has stopped. Calls enter the reply in the order in
                // which their blocks stop. Erasing the entry keeps the call from being counted
                // twice against kMaxCalls.
                m_reply.calls.push_back({it->second.id, it->second.name, parse_arguments(it->second.args)});
                m_blocks.erase(it);
            }
        } else if (*type == "message_delta") {
            const json::Value* delta = object_at(j, "delta");
            // A delta without a string stop_reason leaves the earlier value in place.
            if (const std::string* stop = delta ? string_at(*delta, "stop_reason") : nullptr) m_stop = *stop;
        } else if (*type == "message_stop") {
            m_done = true;
        } else if (*type == "error") {
            FailureReport r;
            r.response = json::to_json(j);
            // Reads from r.response, so the line above has to run first.
            r.message = error_message(*r.response).value_or("the provider reported an error");
            if (const json::Value* error = object_at(j, "error"))
                if (const std::string* code = string_at(*error, "type")) r.code = *code;
            m_failure = std::move(r);
            return false;
        }
        return true;
    }

    // Call once, after the last event, because it moves m_reply out. A recorded failure wins over
    // everything else. Without message_stop the reply counts as cut off, even if its text looks
    // complete.
    std::variant<ModelReply, FailureReport> finish() override {
        if (m_failure) return *m_failure;
        if (!m_done) return cut_off();
        if (m_stop == "max_tokens") m_reply.stop = StopReason::Length;
        else if (m_stop == "tool_use") m_reply.stop = StopReason::ToolUse;
        else if (m_stop == "refusal") m_reply.stop = StopReason::Refusal;
        else m_reply.stop = StopReason::Stop; // end_turn, stop_sequence, pause_turn
        return settle(std::move(m_reply));
    }

private:
    struct Block {
        bool tool = false;
        std::string id, name, args;
    };
    // Returns false so that event() can record a failure and stop the stream in one return
    // statement.
    bool fail(std::string message) {
        FailureReport r;
        r.message = std::move(message);
        m_failure = std::move(r);
        return false;
    }
    ModelReply m_reply;
    CallTextBudget m_call_text;
    // Tool calls that have started but not stopped, by content block index.
    std::map<std::uint32_t, Block> m_blocks;
    std::string m_stop;
    // Set by message_stop alone; tells a finished reply from a stream that just ended.
    bool m_done = false;
    std::optional<FailureReport> m_failure;
};

} // namespace

// Builds the request with the system prompt as a member of its own, since this API has no system
// role among its messages. The system and tools members are left out when there is nothing to put
// in them.
Json anthropic_body(const ProviderConfig& config, const ModelRequest& request) {
    Json body = Json::object();
    body["model"] = config.model;
    body["max_tokens"] = request.max_tokens;
    if (!request.system.empty()) body["system"] = request.system;
    Json messages = Json::array();
    for (const auto& m : request.messages) {
        Json content = Json::array();
        for (const auto& p : m.parts) content.push_back(part_json(p));
        Json msg = Json::object();
        msg["role"] = m.role == Message::Role::User ? "user" : "assistant";
        msg["content"] = std::move(content);
        messages.push_back(std::move(msg));
    }
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : request.tools) {
            Json tool = Json::object();
            tool["name"] = t.name;
            tool["description"] = t.description;
            tool["input_schema"] = t.parameters;
            tools.push_back(std::move(tool));
        }
        body["tools"] = std::move(tools);
    }
    if (request.reasoning) {
        Json effort = Json::object();
        effort["effort"] = "medium";
        body["output_config"] = std::move(effort);
    }
    add_extras(body, config);
    // Set after the extras, so that nothing they write can turn streaming off, which the decoder
    // depends on.
    body["stream"] = true;
    return body;
}

// Trailing slashes go first, so a base ending in "//" does not put empty segments before
// "/v1/messages". The key header is sent only when a key is configured.
Endpoint anthropic_endpoint(const ProviderConfig& config) {
    std::string base = config.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    Endpoint e{base + "/v1/messages", {"content-type: application/json", "anthropic-version: 2023-06-01",
                                      "accept: text/event-stream"}};
    if (config.api_key) e.headers.push_back("x-api-key: " + std::string(config.api_key->view()));
    return e;
}

std::unique_ptr<Decoder> anthropic_decoder() { return std::make_unique<AnthropicDecoder>(); }

} // namespace qarn::copilot::wire
