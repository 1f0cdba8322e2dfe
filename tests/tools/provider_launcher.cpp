// Starts the fake language-model provider for a test written in another
// language (the window suites and benchmarks).
//
// Prints one JSON line {"port":N,"url":"http://127.0.0.1:N"} once the
// server listens, then reads commands, one per line, on standard input:
//   reply <json>   queues the answer to the next POST ("ok"); the object
//                  holds "stream" (the whole body), optional "status"
//                  (200), "contentType" ("text/event-stream"), "chunks"
//                  ("realistic" cuts the body into small irregular pieces,
//                  "events" sends each SSE event as its own write, else one
//                  write), "gapMs" between chunks (0) and "end" ("complete",
//                  "reset" or "stall")
//   requests       one JSON line: the requests so far, each {path, body, headers}
// End of input stops the server and exits.
#include "fake_provider/fake_provider.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace {

using qarn::testing::ScriptedReply;

// Each SSE event (up to and including its blank line) as one chunk.
std::vector<std::string> event_chunks(const std::string& stream) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t end = stream.find("\n\n", at);
        end = end == std::string::npos ? stream.size() : end + 2;
        out.push_back(stream.substr(at, end - at));
        at = end;
    }
    return out;
}

bool read_reply(const std::string& text, ScriptedReply& reply, std::string& why) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("stream") || !value["stream"].is_string()) {
        why = "a reply needs a \"stream\" text";
        return false;
    }
    const std::string stream = value["stream"];
    reply.status = value.value("status", 200);
    reply.content_type = value.value("contentType", std::string("text/event-stream"));
    reply.gap = std::chrono::milliseconds(value.value("gapMs", 0));
    const std::string chunks = value.value("chunks", std::string("one"));
    if (chunks == "realistic") reply.chunks = qarn::testing::realistic_chunks(stream);
    else if (chunks == "events") reply.chunks = event_chunks(stream);
    else reply.chunks = {stream};
    const std::string end = value.value("end", std::string("complete"));
    reply.end = end == "reset" ? ScriptedReply::End::Reset
              : end == "stall" ? ScriptedReply::End::Stall
                               : ScriptedReply::End::Complete;
    return true;
}

} // namespace

int main() {
    qarn::testing::FakeProvider server;
    std::cout << nlohmann::json{{"port", server.port()}, {"url", server.url()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("reply ", 0) == 0) {
            ScriptedReply reply;
            std::string why;
            if (read_reply(line.substr(6), reply, why)) {
                server.script(std::move(reply));
                std::cout << "ok" << std::endl;
            } else {
                std::cout << "failed " << why << std::endl;
            }
        } else if (line == "requests") {
            auto list = nlohmann::json::array();
            for (const auto& r : server.requests()) list.push_back({{"path", r.path}, {"body", r.body}, {"headers", r.headers}});
            std::cout << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
