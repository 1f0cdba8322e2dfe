// The two wire formats behind stream_reply: the request body, the path and
// headers, and a decoder of the event stream into one reply.
#pragma once

#include "copilot/model.hpp"
#include "copilot/sse.hpp"

#include <map>
#include <memory>

namespace qarn::copilot::wire {

// What one reply may hold: its text, and its tool calls.
inline constexpr std::size_t kMaxReplyText = 4u << 20;
inline constexpr std::size_t kMaxCalls = 64;
// The most text one tool call's name or arguments may gather from a stream.
inline constexpr std::size_t kMaxArgs = 4u << 20;
// The most text all tool calls of one reply may gather together (names and
// arguments): each call's arguments are parsed once it ends, so without it
// a reply of many calls at their cap could take gigabytes.
inline constexpr std::size_t kMaxCallsText = 16u << 20;
inline constexpr const char* kCallsTextTooLong = "the answer's tool calls are longer than 16 MiB";

// What the tool calls of one reply have gathered so far, against kMaxCallsText.
class CallTextBudget {
public:
    // False, taking nothing, when n more would pass the budget.
    bool take(std::size_t n) {
        if (n > kMaxCallsText - m_used) return false;
        m_used += n;
        return true;
    }

private:
    std::size_t m_used = 0;
};

struct Endpoint {
    std::string url;
    std::vector<std::string> headers;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // One event; false stops the stream (a failure was recorded).
    virtual bool event(const SseEvent& ev, const std::function<void(std::string_view)>& on_text) = 0;
    // After the stream ended without a transport failure.
    virtual std::variant<ModelReply, FailureReport> finish() = 0;
};

json::Json anthropic_body(const ProviderConfig& config, const ModelRequest& request);
Endpoint anthropic_endpoint(const ProviderConfig& config);
std::unique_ptr<Decoder> anthropic_decoder();

json::Json openai_body(const ProviderConfig& config, const ModelRequest& request);
Endpoint openai_endpoint(const ProviderConfig& config);
std::unique_ptr<Decoder> openai_decoder();

// The members of kRequestExtras that apply to this configuration.
void add_extras(json::Json& body, const ProviderConfig& config);

// One event's data through the strict reader (duplicate members, nesting,
// UTF-8 and number checks); an event that is no JSON object is refused
// with the text of a provider failure.
Result<json::Value> read_event(std::string_view data);
// Members of an event, each absent when missing or of another type.
const json::Value* object_at(const json::Value& object, std::string_view key);
const std::string* string_at(const json::Value& object, std::string_view key);
// The "index" member: 0 when absent, else a whole number up to u32.
Result<std::uint32_t> index_at(const json::Value& object);

// A call's arguments from their streamed text through the strict reader: a
// JSON object, or an empty object when the text is empty, not valid JSON
// or not an object.
json::Json parse_arguments(const std::string& text);

// The reply of a turn that ended: stop reason checks shared by both formats.
std::variant<ModelReply, FailureReport> settle(ModelReply reply);

// A reply ended before the provider ended it.
FailureReport cut_off();

// A body of an error status read strictly; none when it is not valid JSON.
std::optional<json::Json> error_body(std::string_view text);

// The string at "/error/message" of a JSON body, when it is one.
std::optional<std::string> error_message(const json::Json& body);

} // namespace qarn::copilot::wire
