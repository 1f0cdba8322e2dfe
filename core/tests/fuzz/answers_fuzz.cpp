// libFuzzer target for what web services answer the program as a whole
// body, in modes chosen by the first byte:
//  0: a provider's error body under an error status: the error the user
//     sees is "ai.http" with the provider and the status, caused by the
//     body's "/error/message" when that is a string and by the client's own
//     text otherwise, and it travels to the page as JSON;
//  1, 2: a provider's answer read as the program reads a success status
//     (Anthropic's and OpenAI's format): fed whole and in pieces it ends the
//     same, the text shown as it came is the reply's text, and a failure
//     is one of the "ai." errors, shown as JSON;
//  3: the update feed: a version that reads is compared as numbers and
//     shown as its numbers and at most a short plain label, the status
//     written as JSON reads back, and a version that does not read is
//     named in the error with every invisible character escaped.
#include "fuzz_support.hpp"

#include "copilot/model.hpp"
#include "copilot/sse.hpp"
#include "copilot/wire.hpp"
#include "error/error.hpp"
#include "lib/update_check.hpp"
#include "text/unicode.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace qarn;
using qarn::fuzz::Choices;
using qarn::fuzz::fail;

copilot::ProviderConfig config_of(copilot::ProviderKind kind) {
    copilot::ProviderConfig c;
    c.kind = kind;
    c.base_url = kind == copilot::ProviderKind::Anthropic ? "https://api.anthropic.com" : "https://api.openai.com/v1";
    return c;
}

// The error as the page gets it: JSON parts, and one line of text.
void check_shown(const AnyError& error, std::string_view input) {
    const std::string parts = parts_json(describe(error));
    auto read = json::parse(parts);
    if (!read.ok() || !read->is_array() || read->items().empty()) fail("an error whose parts are no JSON list", input);
    const std::string line = copilot::error_text(error);
    if (line.empty() || !text::valid_utf8(line)) fail("an error line that is empty or not UTF-8", input);
    const UserError* coded = error.user();
    if (!coded || !std::string_view(coded->code()).starts_with("ai."))
        fail("a provider failure without an ai. key", line);
}

void error_status(std::string_view input) {
    Choices in{input};
    const long status = 400 + in.u8() % 200;
    const bool anthropic = in.u8() % 2;
    const std::string_view body = in.rest();
    copilot::FailureReport r;
    r.status = status;
    r.message = "HTTP status " + std::to_string(status);
    r.response = copilot::wire::error_body(body);
    auto strict = json::parse(body);
    if (r.response.has_value() != strict.ok()) fail("an error body read other than the strict reader reads it", body);
    const AnyError error =
        copilot::ai_error(config_of(anthropic ? copilot::ProviderKind::Anthropic : copilot::ProviderKind::OpenAi), r);
    check_shown(error, body);
    const UserError* coded = error.user();
    if (std::string_view(coded->code()) != "ai.http") fail("an error status not shown as ai.http", body);
    const auto& params = coded->params();
    if (!params.contains("provider") || !params.contains("status")) fail("ai.http without its provider and status");
    // The message: the body's own when it has one, else the client's.
    std::optional<std::string> message;
    if (strict.ok() && strict->is_object())
        if (const json::Value* e = strict->find("error"); e && e->is_object())
            if (const json::Value* m = e->find("message"); m && m->is_string()) message = m->str();
    const std::string want = message.value_or(r.message);
    const auto shown = describe(error);
    if (shown.size() < 2 || shown.back().kind != Part::Kind::Text || shown.back().text != want)
        fail("the error's cause is not the body's message or the client's text", body);
}

struct Outcome {
    std::string streamed;
    std::variant<copilot::ModelReply, copilot::FailureReport> result;
};

// As the request reads a success status: the SSE parser into the decoder,
// then a last blank line, then the decoder's end.
Outcome answer(std::string_view body, const std::vector<std::size_t>& cuts, bool anthropic) {
    Outcome out;
    auto decoder = anthropic ? copilot::wire::anthropic_decoder() : copilot::wire::openai_decoder();
    copilot::SseParser sse;
    std::optional<copilot::FailureReport> failure;
    bool stopped = false;
    auto on_text = [&](std::string_view t) { out.streamed += t; };
    auto on_event = [&](copilot::SseEvent& ev) {
        if (decoder->event(ev, on_text)) return true;
        stopped = true;
        return false;
    };
    bool going = true;
    std::size_t at = 0;
    auto feed = [&](std::string_view piece) {
        if (!going) return;
        if (!sse.feed(piece, on_event)) {
            going = false;
            if (!stopped) failure = copilot::FailureReport{.message = "the provider's event stream broke a size limit"};
        }
    };
    for (std::size_t cut : cuts) {
        if (cut <= at || cut >= body.size()) continue;
        feed(body.substr(at, cut - at));
        at = cut;
    }
    feed(body.substr(at));
    feed("\n\n");
    out.result = failure ? std::variant<copilot::ModelReply, copilot::FailureReport>(*failure) : decoder->finish();
    return out;
}

std::string outcome_text(const Outcome& o) {
    if (const auto* reply = std::get_if<copilot::ModelReply>(&o.result)) {
        std::string s = "reply:" + reply->text + "|" + std::to_string(static_cast<int>(reply->stop));
        for (const auto& call : reply->calls)
            s += "|" + call.id + "," + call.name + "," + call.args.dump();
        return s;
    }
    const auto& f = std::get<copilot::FailureReport>(o.result);
    return "failure:" + f.message + "|" + f.code.value_or("") + "|" + std::to_string(static_cast<int>(f.cause)) + "|" +
           (f.response ? f.response->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "");
}

void success_status(std::string_view input, bool anthropic) {
    if (input.empty()) return;
    const std::size_t stride = static_cast<unsigned char>(input[0]) % 16 + 1;
    const std::string_view body = input.substr(1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, at = 0; i < body.size(); ++i) {
        at += static_cast<unsigned char>(body[i]) % stride + 1;
        if (at >= body.size()) break;
        cuts.push_back(at);
    }
    const Outcome whole = answer(body, {}, anthropic);
    const Outcome pieces = answer(body, cuts, anthropic);
    if (outcome_text(whole) != outcome_text(pieces) || whole.streamed != pieces.streamed)
        fail("an answer read whole and in pieces ends differently", body);
    if (const auto* reply = std::get_if<copilot::ModelReply>(&whole.result)) {
        if (reply->text != whole.streamed) fail("the text shown as it came is not the reply's text", body);
        if (reply->text.size() > copilot::wire::kMaxReplyText || reply->calls.size() > copilot::wire::kMaxCalls)
            fail("a reply over its caps", body);
        for (const auto& call : reply->calls)
            if (!call.args.is_object()) fail("tool call arguments that are no object", body);
        return;
    }
    const auto kind = anthropic ? copilot::ProviderKind::Anthropic : copilot::ProviderKind::OpenAi;
    check_shown(copilot::ai_error(config_of(kind), std::get<copilot::FailureReport>(whole.result)), body);
}

bool invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

void update_feed(std::string_view input) {
    Choices in{input};
    const app::Version running{in.u8(), in.u8(), in.u8()};
    const std::string current =
        std::to_string(running.major) + "." + std::to_string(running.minor) + "." + std::to_string(running.patch);
    const std::string_view body = in.rest();
    auto version = app::read_feed_version(body, "https://feed.example/latest.json");
    if (!version.ok()) {
        if (version.error().display().find("https://feed.example/latest.json") == std::string::npos)
            fail("a feed error without the feed's address", body);
        return;
    }
    auto status = app::status(current, *version);
    const auto latest = app::parse_version(*version);
    if (status.ok() != latest.has_value()) fail("a feed version taken other than it parses", *version);
    if (!status.ok()) {
        const std::string text = status.error().display();
        if (!text::valid_utf8(text)) fail("a feed error that is not UTF-8", text);
        for (std::size_t i = 0; i < text.size();)
            if (invisible(text::decode_one(text, i))) fail("an invisible character in a feed error", text);
        return;
    }
    if (status->available != (*latest > running)) fail("an update offered other than by the numbers", *version);
    // The version shown: the numbers as parsed, and at most a short label
    // of plain ASCII; nothing else of the feed's text.
    const std::string& shown = status->latest;
    const app::Version v = *latest;
    const std::string plain = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!shown.starts_with(plain) || (shown.size() > plain.size() && shown[plain.size()] != '-'))
        fail("the latest version shown is not the numbers as parsed", *version);
    const std::string_view label = std::string_view(shown).substr(std::min(shown.size(), plain.size() + 1));
    if (label.size() > 32 ||
        label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string_view::npos)
        fail("a pre-release label shown that is long or not plain ASCII", shown);
    if (app::parse_version(shown) != latest) fail("the version shown does not read as the feed's numbers", shown);
    auto written = json::parse(app::update_status_json(*status));
    if (!written.ok() || !written->is_object()) fail("an update status that is no JSON object");
    const json::Value* latest_member = written->find("latest");
    if (!latest_member || !latest_member->is_string() || latest_member->str() != status->latest)
        fail("the status's JSON does not carry the latest version", *version);
    if (app::parse_version(plain) != latest) fail("a version written out does not read back as itself", plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input = qarn::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        error_status(input);
        break;
    case 1:
        success_status(input, true);
        break;
    case 2:
        success_status(input, false);
        break;
    default:
        update_feed(input);
        break;
    }
    return 0;
}
