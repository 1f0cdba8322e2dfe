// Streaming overhead of the language-model client: from the moment the
// fake provider hands its last chunk to the socket to the moment the last
// text delta of that reply reaches the caller, over 200 replies of 4 KiB
// of answer text each (both wire formats, one shared connection pool).
// Prints p50 and p99 in milliseconds.
#include "copilot/model.hpp"
#include "fake_provider/fake_provider.hpp"
#include "json/write.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace qarn;
using namespace qarn::copilot;
using namespace qarn::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReplies = 200;
constexpr std::size_t kTextBytes = 4096;

std::string delta_event(ProviderKind kind, const std::string& piece) {
    if (kind == ProviderKind::Anthropic)
        return sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json::quote(piece) + "}}",
                   "content_block_delta");
    return sse(R"({"choices":[{"index":0,"delta":{"content":)" + json::quote(piece) + R"(},"finish_reason":null}]})");
}

std::string end_events(ProviderKind kind) {
    if (kind == ProviderKind::Anthropic)
        return sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", "message_delta") +
               sse(R"({"type":"message_stop"})", "message_stop");
    return sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
}

// 4 KiB of text in pieces of 16 bytes; the last piece rides in the last
// chunk together with the end of the reply.
ScriptedReply reply_of(ProviderKind kind) {
    std::string text(kTextBytes, 'x');
    for (std::size_t i = 0; i < text.size(); i += 61) text[i] = ' ';
    std::string body = kind == ProviderKind::Anthropic ? sse(R"({"type":"message_start","message":{}})", "message_start") : "";
    const std::size_t piece = 16;
    for (std::size_t i = 0; i + piece < text.size(); i += piece) body += delta_event(kind, text.substr(i, piece));
    ScriptedReply r;
    r.chunks = realistic_chunks(body);
    r.chunks.push_back(delta_event(kind, text.substr(text.size() - piece)) + end_events(kind));
    return r;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

} // namespace

int main() {
    for (ProviderKind kind : {ProviderKind::Anthropic, ProviderKind::OpenAi}) {
        FakeProvider server;
        ProviderConfig config;
        config.kind = kind;
        config.model = "m";
        config.base_url = server.url() + (kind == ProviderKind::Anthropic ? "" : "/v1");
        config.api_key = Secret(std::string_view("sk-bench"));
        ModelRequest request;
        request.messages.push_back({Message::Role::User, {TextPart{"write"}}});
        std::vector<double> ms;
        for (int i = 0; i < kReplies; ++i) {
            server.script(reply_of(kind));
            Clock::time_point last_text{};
            std::size_t got = 0;
            auto r = run_model(config, request, [&](std::string_view d) {
                got += d.size();
                last_text = Clock::now();
            }, {});
            if (!r.ok() || got != kTextBytes) {
                std::fprintf(stderr, "reply %d failed: %s\n", i, r.ok() ? "short" : r.error().debug().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(last_text - server.last_byte_at()).count());
        }
        std::printf("%-9s replies=%d text=%zu B  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n",
                    std::string(provider_display(kind)).c_str(), kReplies, kTextBytes, percentile(ms, 0.5),
                    percentile(ms, 0.99), percentile(ms, 1.0));
    }
    return 0;
}
