// The language-model client: the provider-neutral conversation, one
// streamed model request against Anthropic's Messages API or an
// OpenAI-compatible Chat Completions API (Ollama through its "/v1" root),
// and the failure report that ai_error turns into the "ai." keys.
#pragma once

#include "agent/tools.hpp"
#include "copilot/http.hpp"
#include "copilot/settings.hpp"
#include "error/result.hpp"
#include "json/write.hpp"
#include "text/secret.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarn::copilot {

struct TextPart {
    std::string text;
};
struct ToolCallPart {
    std::string id;
    std::string name;
    json::Json args = json::Json::object();
};
struct ToolResultPart {
    std::string call_id;
    std::string name;
    std::vector<agent::Content> content;
    bool is_error = false;
};
using MessagePart = std::variant<TextPart, ToolCallPart, ToolResultPart>;

struct Message {
    enum class Role { User, Assistant };
    Role role = Role::User;
    std::vector<MessagePart> parts;
};

enum class StopReason { Stop, Length, ToolUse, ContentFilter, Refusal };

// The resolved provider of one request run. The key is wiped on release.
struct ProviderConfig {
    ProviderKind kind = ProviderKind::Anthropic;
    std::string model;
    std::string base_url;
    std::optional<Secret> api_key;
    bool official = false;
};

// Whether the URL is OpenAI's own public endpoint: its first 22 bytes,
// trailing "/" removed, are "https://api.openai.com".
bool openai_official(std::string_view url);

// Extra request members of one provider for the models whose name begins
// with one of the prefixes; kept as data so one can be dropped alone.
struct RequestExtra {
    ProviderKind kind;
    std::vector<std::string_view> model_prefixes;
    std::string_view member;
    std::string_view value;
};
extern const std::vector<RequestExtra> kRequestExtras;

struct ModelRequest {
    std::string system;
    std::vector<Message> messages;
    std::vector<agent::ToolSpec> tools;
    unsigned max_tokens = 16000;
    // Ask Anthropic and OpenAI for medium reasoning effort. stream_reply
    // sends the request again without it when the provider refuses it.
    bool reasoning = true;
};

struct ModelReply {
    std::string text;
    std::vector<ToolCallPart> calls;
    StopReason stop = StopReason::Stop;
};

// What a failed request reports; ai_error classifies it.
struct FailureReport {
    enum class Kind { Transport, Timeout, Other };
    enum class Cause { Report, CutOff, Unsupported };
    Cause cause = Cause::Report;
    Kind kind = Kind::Other;
    std::string message;
    std::optional<std::string> code;
    std::optional<long> status;
    bool refused = false;
    std::optional<json::Json> response;
};

// Texts of a model turn that ended without an answer.
inline constexpr const char* kNoAnswerLength = "the model reached its output-token limit before it answered";
inline constexpr const char* kNoAnswerFiltered = "the provider's content filter stopped the answer";

struct StreamOptions {
    HttpTimeouts timeouts;
    std::shared_ptr<Cancel> cancel;
    std::optional<std::filesystem::path> ca_file; // tests only
};

// The request body of one model request, as sent (for the golden tests).
std::string request_body(const ProviderConfig& config, const ModelRequest& request);

// One streamed model request. `on_text` gets each piece of answer text as
// it arrives. Blocks until the reply ends, fails, or is cancelled.
std::variant<ModelReply, FailureReport> stream_reply(const ProviderConfig& config, const ModelRequest& request,
                                                     const std::function<void(std::string_view)>& on_text,
                                                     const StreamOptions& options);

// stream_reply behind the checks of a configuration: "ai.noKey" for
// Anthropic or OpenAI's own endpoint without a key (another OpenAI-compatible
// server is asked without one), and a key is never sent over plain HTTP to
// a host other than this machine ("ai.unreachable"); a failure comes back
// through ai_error.
Result<ModelReply> run_model(const ProviderConfig& config, const ModelRequest& request,
                             const std::function<void(std::string_view)>& on_text, const StreamOptions& options);

// The program's error for a failed request: one of the "ai." keys with
// the provider's message (or the client's) as its text cause.
AnyError ai_error(const ProviderConfig& config, const FailureReport& report);

// An error as one line: its parts joined with ": ", a coded part with
// parameters written "key (name=value, ...)".
std::string error_text(const AnyError& error);

} // namespace qarn::copilot
