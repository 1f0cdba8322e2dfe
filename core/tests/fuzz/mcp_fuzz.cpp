// libFuzzer target for what the MCP endpoint reads from a client before
// and after its token is checked: the header bytes through Beast's parser
// in pieces, the raw authorization field and the admission checks on
// them, then the body, if it is JSON, through the JSON-RPC dispatcher.
// The raw field must agree with what Beast parsed, the token check with
// the raw field, and every answer must be JSON, given exactly once.
#include "json/value.hpp"
#include "mcp/admission.hpp"
#include "mcp/rpc.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using namespace qarn::app::mcp;

constexpr std::string_view kToken = "tok3n";

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void check_header(const http::request_parser<http::string_body>& parser, std::string_view head) {
    const auto& req = parser.get();
    auto raw = raw_field(head, "authorization");
    auto it = req.find(http::field::authorization);
    const bool folded = head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos;
    if (it != req.end() && !folded) {
        std::string_view parsed(it->value().data(), it->value().size());
        if (!raw) fail("Beast found an authorization field that the raw reader did not", head);
        if (rtrim(*raw) != parsed) fail("the raw authorization differs from Beast's", head);
    }
    if (raw && raw->find_first_of("\r\n") != std::string::npos) fail("a raw field crosses a line", *raw);
    const std::optional<std::string_view> given = raw ? std::optional<std::string_view>(*raw) : std::nullopt;
    const bool expected = raw && *raw == "Bearer " + std::string(kToken);
    if (bearer_matches(given, kToken) != expected) fail("the token check disagrees with the raw field", head);
    if (bearer_matches(given, "")) fail("an empty token matched");
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) (void)is_local_origin({origin->value().data(), origin->value().size()});
    auto type = req.find(http::field::content_type);
    if (type != req.end()) (void)is_json_content_type({type->value().data(), type->value().size()});
}

void check_body(std::string_view body) {
    auto parsed = qarn::json::parse(body);
    if (!parsed.ok()) return;
    RpcContext ctx;
    ctx.version = "0.0.0";
    // The tools answer at once with their arguments as text.
    ctx.run_tool = [](const std::string& name, qarn::json::Json args, std::shared_ptr<qarn::runtime::StopSignal>,
                      ToolDone done) {
        qarn::agent::ToolResult result;
        result.content.push_back(qarn::agent::TextContent{name + " " + args.dump()});
        result.is_error = name.size() % 2 == 1;
        done(std::move(result));
    };
    int calls = 0;
    std::optional<std::string> answer;
    dispatch_body(std::move(ctx), std::make_shared<const qarn::json::Value>(std::move(parsed).take()),
                  [&](std::optional<std::string> a) {
                      ++calls;
                      answer = std::move(a);
                  });
    if (calls != 1) fail("the dispatcher answered other than once");
    if (answer && !qarn::json::parse(*answer).ok()) fail("an answer that is no JSON", *answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: the size of the pieces the request arrives in.
    const std::size_t piece = data[0] % 64 + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    // The body alone through the dispatcher, whatever the header did.
    check_body(input.substr(input.find("\r\n\r\n") == std::string_view::npos ? 0 : input.find("\r\n\r\n") + 4));

    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(64 * 1024);
    std::string head;
    std::string pending;
    boost::beast::error_code ec;
    for (std::size_t at = 0; at < input.size() && !parser.is_header_done();) {
        std::size_t n = std::min(piece, input.size() - at);
        pending.append(input.substr(at, n));
        at += n;
        std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        head.append(pending, 0, used);
        pending.erase(0, used);
        if (ec && ec != http::error::need_more) break;
        ec = {};
    }
    if (parser.is_header_done()) check_header(parser, head);
    return 0;
}
