/*
 * Sends one model request over HTTP, decodes the streamed answer and turns whatever goes wrong
 * into one of the program's "ai." errors. run_model checks the configuration and calls
 * stream_reply, which calls stream_once once, or twice when the reasoning option was refused.
 * Within stream_once, bytes pass from the HTTP client through the SSE parser to the decoder of the
 * provider's protocol, which is handed the callback for answer text. Failures travel as a
 * FailureReport until ai_error classifies them. The wire helpers hold what concerns reading
 * events, error bodies and the end of a reply.
 */
#include "copilot/model.hpp"

#include "copilot/wire.hpp"
#include "json/read.hpp"
#include "text/unicode.hpp"

#include <algorithm>

namespace qarn::copilot {

// Matching is by prefix, so a longer name such as "claude-opus-5-x" also gets "fallbacks":
// "default" in its body. The views point at string literals and so stay valid for the whole
// program.
const std::vector<RequestExtra> kRequestExtras = {
    {ProviderKind::Anthropic, {"claude-opus-5", "claude-fable-5", "claude-sonnet-5-5"}, "fallbacks", "default"},
};

bool openai_official(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url.substr(0, 22) == "https://api.openai.com";
}

namespace wire {

// Assigns by member name, so an extra replaces a member of that name already in the body.
void add_extras(json::Json& body, const ProviderConfig& config) {
    for (const auto& extra : kRequestExtras) {
        if (extra.kind != config.kind) continue;
        bool match = std::any_of(extra.model_prefixes.begin(), extra.model_prefixes.end(),
                                 [&](std::string_view p) { return config.model.starts_with(p); });
        if (match) body[std::string(extra.member)] = std::string(extra.value);
    }
}

// Guarantees an object to the caller. Both failures come back as errors with their own text, so a
// broken event is not taken for an empty one.
Result<json::Value> read_event(std::string_view data) {
    auto v = json::parse(data);
    if (!v) return AnyError::text("the provider sent an event that is not JSON: " + v.error().display());
    if (!v->is_object()) return AnyError::text("the provider sent an event that is not a JSON object");
    return v;
}

// The pointer leads into `object` and is valid only while that value lives unchanged. An absent
// member and one of another type both give null.
const json::Value* object_at(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_object() ? v : nullptr;
}

const std::string* string_at(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_string() ? &v->str() : nullptr;
}

// A missing index means 0, but one that is present and not a 32-bit unsigned number is an error,
// so that its data is not put with the wrong item.
Result<std::uint32_t> index_at(const json::Value& object) {
    const json::Value* v = object.find("index");
    if (!v) return std::uint32_t{0};
    auto index = json::read_u32(*v);
    if (!index) return AnyError::text("the provider sent an event with a bad index: " + index.error().display());
    return index;
}

// Does not fail: empty text, broken JSON or a non-object such as [1] all give {}.
json::Json parse_arguments(const std::string& text) {
    auto v = json::parse(text);
    return v && v->is_object() ? json::to_json(v.value()) : json::Json::object();
}

// Any JSON is accepted here, objects or not; error_message checks the shape later. Text that is
// not JSON leaves the report with its status alone.
std::optional<json::Json> error_body(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return json::to_json(v.value());
}

// Decides whether a finished reply counts as an answer. Length and ContentFilter are failures only
// when neither text nor a call arrived; with a partial answer the reply passes, and run() attaches
// the error through finish_error. A refusal is a failure even after some text.
std::variant<ModelReply, FailureReport> settle(ModelReply reply) {
    bool answered = !reply.text.empty() || !reply.calls.empty();
    FailureReport r;
    if (reply.stop == StopReason::Length && !answered) {
        r.message = kNoAnswerLength;
        return r;
    }
    if (reply.stop == StopReason::ContentFilter && !answered) {
        r.message = kNoAnswerFiltered;
        return r;
    }
    if (reply.stop == StopReason::Refusal) {
        r.refused = true;
        r.code = "refusal";
        r.message = "the model refused to answer";
        return r;
    }
    return reply;
}

FailureReport cut_off() {
    FailureReport r;
    // ai_error tests the cause before anything else, so this report becomes "ai.truncated"
    // whatever its message says.
    r.cause = FailureReport::Cause::CutOff;
    r.message = "the reply stream ended before the provider ended it";
    return r;
}

// Expects the shape {"error": {"message": "..."}}. Each level is checked before it is indexed,
// because indexing a const Json by a missing key is undefined.
std::optional<std::string> error_message(const json::Json& body) {
    if (!body.is_object() || !body.contains("error")) return std::nullopt;
    const auto& e = body["error"];
    if (!e.is_object() || !e.contains("message") || !e["message"].is_string()) return std::nullopt;
    return e["message"].get<std::string>();
}

} // namespace wire

std::string request_body(const ProviderConfig& config, const ModelRequest& request) {
    return json::dump_compact(config.kind == ProviderKind::Anthropic ? wire::anthropic_body(config, request)
                                                                     : wire::openai_body(config, request));
}

namespace {

// Only a broken connection is turned into a cut-off once data has arrived; a timeout stays a
// timeout even in the middle of an answer.
FailureReport transport_failure(const HttpOutcome& out) {
    FailureReport r;
    r.message = out.message;
    switch (out.failure) {
    case HttpOutcome::Failure::Timeout: r.kind = FailureReport::Kind::Timeout; break;
    case HttpOutcome::Failure::Transport:
        // A stream that broke after its answer began was cut off.
        if (out.got_data) return wire::cut_off();
        r.kind = FailureReport::Kind::Transport;
        break;
    default: r.kind = FailureReport::Kind::Other; break;
    }
    return r;
}

// Whether a refused request was refused for its reasoning effort: a 400
// whose message names the option (OpenAI's "reasoning_effort", Anthropic's
// "output_config.effort"). The option is then skipped, not the request.
bool refused_reasoning(const FailureReport& r) {
    // A report without a status also differs from 400 and ends here, so timeouts and broken
    // streams are not taken for a refused option.
    if (r.status != 400) return false;
    std::string text = r.message;
    // The provider's own message replaces the report's "HTTP status 400", which contains neither
    // of the words searched for.
    if (r.response)
        if (auto m = wire::error_message(*r.response)) text = *m;
    text = qarn::text::to_lower(text);
    return text.find("effort") != std::string::npos || text.find("reasoning") != std::string::npos;
}

// Overwrites the characters in place and keeps the lengths, so the headers are useless afterwards.
// Call it only when the request is over.
void wipe(std::vector<std::string>& headers) {
    for (auto& h : headers) std::fill(h.begin(), h.end(), '\0');
}

// Runs one HTTP request to its end on the calling thread. The callbacks below share `sse`,
// `decoder` and the two stop flags by reference, so all of these must outlive the post() call.
std::variant<ModelReply, FailureReport> stream_once(const ProviderConfig& config, const ModelRequest& request,
                                                    const std::function<void(std::string_view)>& on_text,
                                                    const StreamOptions& options) {
    bool anthropic = config.kind == ProviderKind::Anthropic;
    wire::Endpoint endpoint = anthropic ? wire::anthropic_endpoint(config) : wire::openai_endpoint(config);
    auto decoder = anthropic ? wire::anthropic_decoder() : wire::openai_decoder();
    SseParser sse;
    // What stopped the stream early: the decoder (its finish() tells why)
    // or one of these failures. The decoder's text of a stream cut short
    // must not cover them.
    std::optional<FailureReport> stream_failure;
    // Lets on_data tell a stop asked for by the decoder from one forced by the parser, as feed()
    // returns false for both.
    bool decoder_stopped = false;
    auto on_event = [&](SseEvent& ev) {
        // `on_text` is handed to the decoder inside this block, so an exception it lets through is
        // reported as an unreadable event too, instead of passing up through the parser and the
        // HTTP client.
        try {
            if (decoder->event(ev, on_text)) return true;
            decoder_stopped = true;
        } catch (const std::exception& e) {
            FailureReport r;
            r.message = std::string("the provider's event could not be read: ") + e.what();
            stream_failure = std::move(r);
        }
        return false;
    };
    HttpRequest http;
    http.url = endpoint.url;
    http.headers = std::move(endpoint.headers);
    http.body = request_body(config, request);
    http.cancel = options.cancel;
    http.on_data = [&](std::string_view bytes) {
        if (sse.feed(bytes, on_event)) return true;
        // If neither the decoder nor a caught exception stopped the feed, the parser itself gave
        // up, and the size limit is recorded as the reason.
        if (!stream_failure && !decoder_stopped) {
            FailureReport r;
            r.message = "the provider's event stream broke a size limit";
            stream_failure = std::move(r);
        }
        return false;
    };
    HttpOutcome out = HttpClient::shared().post(http, options.timeouts, options.ca_file);
    wipe(http.headers);
    // Tested before the other failures, because a stop from on_data is no network fault and its
    // reason lies in stream_failure or in the decoder.
    if (out.failure == HttpOutcome::Failure::Aborted) {
        // A recorded failure, or the decoder's own.
        if (stream_failure) return *stream_failure;
        return decoder->finish();
    }
    if (out.failure != HttpOutcome::Failure::None) return transport_failure(out);
    if (out.status < 200 || out.status >= 300) {
        FailureReport r;
        r.status = out.status;
        r.message = "HTTP status " + std::to_string(out.status);
        // The body is kept as JSON so that refused_reasoning and ai_error can take the provider's
        // message from it.
        r.response = wire::error_body(out.error_body);
        return r;
    }
    sse.feed("\n\n", on_event); // a last event without its blank line
    // Checked after the closing feed, since that feed can deliver one more event and record a
    // failure of its own.
    if (stream_failure) return *stream_failure;
    return decoder->finish();
}

} // namespace

std::variant<ModelReply, FailureReport> stream_reply(const ProviderConfig& config, const ModelRequest& request,
                                                     const std::function<void(std::string_view)>& on_text,
                                                     const StreamOptions& options) {
    auto outcome = stream_once(config, request, on_text, options);
    auto* failure = std::get_if<FailureReport>(&outcome);
    // The second try happens at most once and its outcome is returned as it is. Ollama is left
    // out, as is a request that did not ask for reasoning, because repeating it would change
    // nothing.
    if (!failure || !request.reasoning || config.kind == ProviderKind::Ollama || !refused_reasoning(*failure))
        return outcome;
    // A model that cannot honour the reasoning effort gets the request without it.
    ModelRequest plain = request;
    plain.reasoning = false;
    return stream_once(config, plain, on_text, options);
}

Result<ModelReply> run_model(const ProviderConfig& config, const ModelRequest& request,
                             const std::function<void(std::string_view)>& on_text, const StreamOptions& options) {
    std::string provider(provider_display(config.kind));
    // OpenAI's own endpoint and Anthropic always want a key; a server that
    // speaks OpenAI's protocol may want none.
    const bool needs_key =
        config.kind == ProviderKind::Anthropic || (config.kind == ProviderKind::OpenAi && config.official);
    if (needs_key && !config.api_key) return UserError("ai.noKey").with("provider", provider);
    // Applies to any provider with a key set, even one that needs none. Without a key, plain HTTP
    // to another host passes this test.
    if (config.api_key && is_plain_http(config.base_url) && !is_loopback_url(config.base_url))
        return UserError("ai.unreachable")
            .with("provider", provider)
            .with("url", config.base_url)
            .caused_by(AnyError::text("the API key is sent only over HTTPS, or over plain HTTP to this machine"));
    auto outcome = stream_reply(config, request, on_text, options);
    if (auto* failure = std::get_if<FailureReport>(&outcome)) return ai_error(config, *failure);
    return std::get<ModelReply>(std::move(outcome));
}

// The order of the tests decides the key: the cause first, then the no-answer texts and refusals,
// then an HTTP status, then the transport kind. What matches none of them becomes
// "ai.badResponse".
AnyError ai_error(const ProviderConfig& config, const FailureReport& report) {
    if (report.cause == FailureReport::Cause::CutOff) return UserError("ai.truncated");
    if (report.cause == FailureReport::Cause::Unsupported)
        return UserError("ai.unsupported").caused_by(AnyError::text(report.message));
    std::string message = report.message;
    if (report.response)
        if (auto m = wire::error_message(*report.response)) message = *m;
    std::string provider(provider_display(config.kind));
    auto with_cause = [&](UserError e) { return AnyError(std::move(e).caused_by(AnyError::text(message))); };
    // Searches the report's own message and not `message`, which may by now hold the provider's
    // text instead of the constant set by settle().
    if (report.message.find(kNoAnswerLength) != std::string::npos) return with_cause(UserError("ai.truncated"));
    if (report.refused) return with_cause(UserError("ai.refused").with("category", report.code.value_or("")));
    if (report.message.find(kNoAnswerFiltered) != std::string::npos)
        return with_cause(UserError("ai.refused").with("category", report.code.value_or("")));
    // Must come before the test of the kind: a report with a status keeps the default kind Other
    // and would otherwise end as "ai.badResponse".
    if (report.status)
        return with_cause(UserError("ai.http").with("provider", provider).with("status", std::int64_t{*report.status}));
    if (report.kind == FailureReport::Kind::Transport || report.kind == FailureReport::Kind::Timeout)
        return with_cause(UserError("ai.unreachable").with("provider", provider).with("url", config.base_url));
    return with_cause(UserError("ai.badResponse"));
}

std::string error_text(const AnyError& error) {
    std::string out;
    for (const auto& part : describe(error)) {
        if (!out.empty()) out += ": ";
        if (part.kind == Part::Kind::Text) {
            out += part.text;
            continue;
        }
        out += part.code;
        if (part.params.empty()) continue;
        out += " (";
        bool first = true;
        for (const auto& [name, value] : part.params) {
            out += (first ? "" : ", ") + name + "=" + value;
            first = false;
        }
        out += ")";
    }
    return out;
}

} // namespace qarn::copilot
