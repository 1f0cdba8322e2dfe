// libFuzzer target for a provider's event stream: the bytes fed whole and
// fed in pieces (split points from the input) give the same events and the
// same outcome; every event goes through both wire decoders, which must
// stay within their caps and end with finish().
#include "copilot/sse.hpp"
#include "copilot/wire.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qarn::copilot::SseEvent;
using qarn::copilot::SseParser;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Outcome {
    std::vector<SseEvent> events;
    bool ok = true;
};

// Stops after `stop_after` events, as a decoder that failed does.
Outcome parse(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t stop_after) {
    Outcome out;
    SseParser parser;
    auto on_event = [&](SseEvent& ev) {
        out.events.push_back(ev);
        return out.events.size() < stop_after;
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut <= at || cut >= stream.size()) continue;
        if (!parser.feed(stream.substr(at, cut - at), on_event)) {
            out.ok = false;
            return out;
        }
        at = cut;
    }
    out.ok = parser.feed(stream.substr(at), on_event);
    if (!out.ok && parser.feed("\n\n", on_event)) fail("a parser that failed took more bytes");
    return out;
}

void decode(const std::vector<SseEvent>& events, std::unique_ptr<qarn::copilot::wire::Decoder> decoder) {
    std::size_t streamed = 0;
    auto on_text = [&](std::string_view text) { streamed += text.size(); };
    for (const auto& ev : events)
        if (!decoder->event(ev, on_text)) break;
    auto result = decoder->finish();
    if (const auto* reply = std::get_if<qarn::copilot::ModelReply>(&result)) {
        if (reply->text.size() > qarn::copilot::wire::kMaxReplyText) fail("reply text over its cap");
        if (reply->calls.size() > qarn::copilot::wire::kMaxCalls) fail("more tool calls than the cap");
        for (const auto& call : reply->calls)
            if (!call.args.is_object()) fail("tool call arguments that are no object");
    }
    if (streamed > qarn::copilot::wire::kMaxReplyText) fail("streamed text over its cap");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte: how many events the consumer takes before it stops
    // (0: all); the second: the stride of the split points.
    const std::size_t stop_after = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t stride = data[1] % 16 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, at = 0; i < stream.size(); ++i) {
        at += (static_cast<unsigned char>(stream[i]) % stride) + 1;
        if (at >= stream.size()) break;
        cuts.push_back(at);
    }
    const Outcome whole = parse(stream, {}, stop_after);
    const Outcome pieces = parse(stream, cuts, stop_after);
    if (whole.ok != pieces.ok) fail("whole and pieces end differently");
    if (whole.events.size() != pieces.events.size()) fail("whole and pieces give a different number of events");
    for (std::size_t i = 0; i < whole.events.size(); ++i)
        if (whole.events[i].event != pieces.events[i].event || whole.events[i].data != pieces.events[i].data)
            fail("whole and pieces give different events");
    decode(whole.events, qarn::copilot::wire::anthropic_decoder());
    decode(whole.events, qarn::copilot::wire::openai_decoder());
    return 0;
}
