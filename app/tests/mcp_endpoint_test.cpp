// The MCP endpoint over real HTTP on the loopback: admission (content type,
// body size, JSON, origin, token) with its status codes and texts, routing,
// and the JSON-RPC answers of single messages and batches.
#include "agent/tools.hpp"
#include "support/mcp_fixture.hpp"

#include <nlohmann/json.hpp>

using namespace qarn;
using namespace qarn::testing;

namespace {

constexpr const char* kEndpointPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Compared byte for byte, so the order of the members and the missing blanks are part of what the
// tests fix.
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

class McpEndpointTest : public McpFixture {
  protected:
    void SetUp() override {
        McpFixture::SetUp();
        // Answers every call with its name, so the routing to tools shows.
        run_tool = [this](const std::string& name, json::Json args, std::shared_ptr<runtime::StopSignal>,
                          app::mcp::ToolDone done) {
            {
                // Guards against the server running a tool on another thread than the test that
                // reads the list.
                std::lock_guard lock(m_mutex);
                calls.emplace_back(name, json::dump_compact(args));
            }
            // Every branch calls done once and returns, so one call has one result. The hex escape
            // ends before the P, which is no hex digit, so the image is the four bytes 89 50 4E
            // 47.
            if (name == "read_screen") return done(agent::ToolResult{"", {agent::png_content("\x89PNG")}, false});
            // A quote takes two bytes in JSON, so n of them make a text of n bytes but 2n bytes of
            // answer. Arguments can also be null or an array, hence the check for an object first.
            if (args.is_object() && args.contains("quotes"))
                return done(agent::ToolResult{"", {agent::text_content(std::string(args["quotes"].get<std::size_t>(), '"'))}, true});
            // An x needs no escape, so the answer grows by exactly as many bytes as were asked
            // for.
            if (args.is_object() && args.contains("bytes"))
                return done(agent::ToolResult{"", {agent::text_content(std::string(args["bytes"].get<std::size_t>(), 'x'))}, false});
            done(agent::ToolResult{"", {agent::text_content("ran " + name)}, false});
        };
        start();
    }
    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on.
    std::vector<std::pair<std::string, std::string>> tool_calls() {
        std::lock_guard lock(m_mutex);
        return calls;
    }

    std::mutex m_mutex;
    // Name and compact JSON arguments of each call, in the order they came in; touch it only with
    // m_mutex held.
    std::vector<std::pair<std::string, std::string>> calls;
};

// One request that must be turned away. The request is the complete HTTP text, so a row can also
// get the method, the path or a header wrong. The name becomes part of the test's name and may
// hold only letters, digits and underscores.
struct Refusal {
    const char* name;
    std::string request;
    int status;
    const char* body;         // exact body; nullptr: any
    const char* content_type; // nullptr: none sent
};

// Adds neither a token nor a content type, so a row that leaves one out tests its absence.
std::string with_headers(std::vector<std::string> headers, std::string_view body = kEndpointPing) {
    return http_request("POST", "/mcp", headers, body);
}

// Apart from the last two rows, each request has one thing wrong, so its status can come from
// nothing else: the origin rows carry the right token, and the token rows send no origin. The last
// two break two rules at once and thereby fix which check comes first. GET on the root has no
// token and still answers 404, so the path is decided before the token.
std::vector<Refusal> refusals() {
    const std::string json = "Content-Type: application/json";
    // Some rows sit right at an edge. The prefix of 47 characters must stay shorter than the
    // token, or the row would send the right one. Port 65536 is one past the highest port. An
    // origin header with an empty value is refused, while the token rows show that a request
    // without the header gets as far as the token check.
    return {
        {"no_token", with_headers({json}), 401, "", nullptr},
        {"wrong_token", with_headers({json, bearer("ffffffffffffffffffffffffffffffffffffffffffffffff")}), 401, "",
         nullptr},
        {"scheme_lower_case", with_headers({json, std::string("Authorization: bearer ") + kMcpToken}), 401, "",
         nullptr},
        {"two_spaces", with_headers({json, std::string("Authorization: Bearer  ") + kMcpToken}), 401, "", nullptr},
        // The header parser trims blanks after a value; the token check sees them.
        {"blank_after_token", with_headers({json, bearer() + " "}), 401, "", nullptr},
        {"tab_after_token", with_headers({json, bearer() + "\t"}), 401, "", nullptr},
        {"second_header_right", with_headers({json, bearer("x"), bearer()}), 401, "", nullptr},
        {"token_prefix_only", with_headers({json, bearer(std::string(kMcpToken).substr(0, 47))}), 401, "", nullptr},
        {"token_longer", with_headers({json, bearer(std::string(kMcpToken) + "0")}), 401, "", nullptr},
        {"basic_scheme", with_headers({json, "Authorization: Basic dTpw"}), 401, "", nullptr},
        {"foreign_origin", with_headers({json, bearer(), "Origin: http://evil.example"}), 403, "", nullptr},
        {"longer_localhost", with_headers({json, bearer(), "Origin: http://localhost.evil.example"}), 403, "", nullptr},
        {"longer_loopback", with_headers({json, bearer(), "Origin: http://127.0.0.1.nip.io"}), 403, "", nullptr},
        {"null_origin", with_headers({json, bearer(), "Origin: null"}), 403, "", nullptr},
        {"empty_origin", with_headers({json, bearer(), "Origin:"}), 403, "", nullptr},
        {"origin_with_path", with_headers({json, bearer(), "Origin: http://localhost/x"}), 403, "", nullptr},
        {"origin_port_too_big", with_headers({json, bearer(), "Origin: http://localhost:65536"}), 403, "", nullptr},
        {"origin_other_scheme", with_headers({json, bearer(), "Origin: ftp://127.0.0.1"}), 403, "", nullptr},
        {"get", http_request("GET", "/mcp", {bearer()}), 405, "", nullptr},
        {"head", http_request("HEAD", "/mcp", {bearer()}), 405, "", nullptr},
        {"delete", http_request("DELETE", "/mcp", {bearer()}), 405, "", nullptr},
        {"put", http_request("PUT", "/mcp", {json, bearer()}, kEndpointPing), 405, "", nullptr},
        {"other_path", http_request("POST", "/other", {json, bearer()}, kEndpointPing), 404, "", nullptr},
        {"path_below", http_request("POST", "/mcp/x", {json, bearer()}, kEndpointPing), 404, "", nullptr},
        {"root_get", http_request("GET", "/", {}), 404, "", nullptr},
        {"no_content_type", with_headers({bearer()}), 415, "Expected request with `Content-Type: application/json`",
         kTextPlain},
        {"text_content_type", with_headers({"Content-Type: text/plain", bearer()}), 415,
         "Expected request with `Content-Type: application/json`", kTextPlain},
        {"json_in_another_type", with_headers({"Content-Type: text/json", bearer()}), 415,
         "Expected request with `Content-Type: application/json`", kTextPlain},
        {"not_json", with_headers({json, bearer()}, "{\"id\":"), 400, nullptr, kTextPlain},
        {"duplicate_member", with_headers({json, bearer()}, R"({"id":1,"id":2,"method":"ping"})"), 400, nullptr,
         kTextPlain},
        {"trailing_text", with_headers({json, bearer()}, R"({"id":1} {"id":2})"), 400, nullptr, kTextPlain},
        {"empty_body", with_headers({json, bearer()}, ""), 400, nullptr, kTextPlain},
        // The body is read before origin and token are looked at.
        {"bad_body_before_token", with_headers({json}, "[1,"), 400, nullptr, kTextPlain},
        {"bad_type_before_origin", with_headers({"Content-Type: text/plain", "Origin: http://evil.example"}), 415,
         nullptr, kTextPlain},
    };
}

// GoogleTest finds this through the namespace of Refusal and prints the row's name on a failure;
// without it the message would show the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Each row is a test of its own, with a fresh fixture and a newly started server, so no row sees
// the calls of another.
class McpRefusalTest : public McpEndpointTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(McpRefusalTest, AnswersTheStatusAndNothingRuns) {
    const Refusal& r = GetParam();
    HttpReply reply = exchange(r.request);
    EXPECT_EQ(reply.status, r.status);
    if (r.body) {
        EXPECT_EQ(reply.body, r.body);
    }
    // A null content type asks for the header to be missing altogether; one sent with an empty
    // value would fail too.
    if (r.content_type) {
        EXPECT_EQ(reply.header("content-type"), r.content_type);
    } else {
        EXPECT_FALSE(reply.has("content-type")) << reply.header("content-type");
    }
    // Only the start of the text is fixed, since what follows depends on where the parser gave up.
    // Searching backwards from position 0 can match only at the very beginning, so 0 means the
    // body starts with the prefix.
    if (r.status == 400) {
        EXPECT_EQ(reply.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << reply.body;
    }
    EXPECT_TRUE(tool_calls().empty());
}

// ValuesIn copies the rows, so they outlive the temporary vector. Two rows of the same name would
// make GoogleTest reject the suite.
INSTANTIATE_TEST_SUITE_P(Requests, McpRefusalTest, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// One admitted request and its answer. The headers are sent in addition to those the test adds
// itself, and a null answer leaves the body unchecked.
struct Exchange {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    const char* answer; // exact body
};

// A message is answered only if it is an object with an id; a null id counts as one. Everything
// else, such as a number, a notification or an empty batch, gives 202 without a body. Of the four
// entries in batch_skips_non_objects, the 5 and the nested array are dropped, and the object with
// id 2 but no method still gets its error, which leaves two answers.
std::vector<Exchange> exchanges() {
    // Ids come back as they were written: 1.50 keeps its zero and the 30-digit number all its
    // digits. Reading ids into a double or a 64-bit integer would break both rows.
    return {
        {"ping", kEndpointPing, {}, 200, kPong},
        {"local_origin_with_port", kEndpointPing, {"Origin: http://localhost:5173"}, 200, kPong},
        {"loopback_https_origin", kEndpointPing, {"Origin: https://127.0.0.1"}, 200, kPong},
        {"suffix_json_type_with_charset", kEndpointPing, {}, 200, kPong},
        {"no_blank_after_colon", kEndpointPing, {std::string("Authorization:Bearer ") + kMcpToken}, 200, kPong},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, ""},
        {"number_body", "5", {}, 202, ""},
        {"string_body", R"("ping")", {}, 202, ""},
        {"empty_batch", "[]", {}, 202, ""},
        {"batch_of_notifications", R"([{"method":"ping"},{"method":"tools/list"}])", {}, 202, ""},
        {"batch_ping_and_notification",
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"method":"ping"}])",
         {},
         200,
         R"([{"jsonrpc":"2.0","id":1,"result":{}}])"},
        {"batch_skips_non_objects",
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5,{"id":2},[{"id":3,"method":"ping"}]])",
         {},
         200,
         R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: "}}])"},
        {"string_id", R"({"id":"a\"b","method":"ping"})", {}, 200, R"({"jsonrpc":"2.0","id":"a\"b","result":{}})"},
        {"number_id_as_written",
         R"({"id":1.50,"method":"ping"})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
        {"huge_id",
         R"({"id":123456789012345678901234567890,"method":"ping"})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
        {"null_id", R"({"id":null,"method":"ping"})", {}, 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {"object_id",
         R"({"id":{"b":1,"a":[2]},"method":"ping"})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"result":{}})"},
        {"method_case_differs",
         R"({"id":7,"method":"Ping"})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: Ping"}})"},
        {"method_not_a_string",
         R"({"id":7,"method":5})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: "}})"},
        {"unknown_tool_case",
         R"({"id":3,"method":"tools/call","params":{"name":"List_connections"}})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: List_connections"}})"},
        {"tool_without_name",
         R"({"id":3,"method":"tools/call","params":{}})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: "}})"},
        {"tool_params_not_object",
         R"({"id":3,"method":"tools/call","params":[1]})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: "}})"},
        {"tool_call_without_id_runs_nothing",
         R"({"method":"tools/call","params":{"name":"list_sessions"}})",
         {},
         202,
         ""},
        {"initialize_echoes_version",
         R"({"id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         {},
         200,
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qarnview","version":"0.2.2"},"instructions":"Tools to use the user's open Qarnview sessions: run commands over SSH, read terminal screens, and see/control Windows desktops over RDP. Call list_sessions first. Actions may wait for the user's approval in the app."}})"},
        {"initialize_number_version",
         R"({"id":0,"method":"initialize","params":{"protocolVersion":5}})",
         {},
         200,
         nullptr},
        {"initialize_without_params", R"({"id":0,"method":"initialize"})", {}, 200, nullptr},
    };
}

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class McpExchangeTest : public McpEndpointTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(McpExchangeTest, AnswersExactly) {
    const Exchange& e = GetParam();
    // Extra headers can only be added, not replaced, so the row with another content type is
    // picked out by its name. Renaming that row here or in the table alone would quietly send the
    // plain type instead. Wrapping one side in a std::string compares the characters and not the
    // pointers.
    std::vector<std::string> headers = {e.name == std::string("suffix_json_type_with_charset")
                                            ? "Content-Type: application/vnd.example+json; charset=utf-8"
                                            : "Content-Type: application/json"};
    // This row brings its own Authorization header without a blank after the colon; adding the
    // usual one would let the request pass whether or not that spelling is accepted.
    if (e.name != std::string("no_blank_after_colon")) headers.push_back(bearer());
    headers.insert(headers.end(), e.headers.begin(), e.headers.end());
    HttpReply reply = exchange(http_request("POST", "/mcp", headers, e.body));
    EXPECT_EQ(reply.status, e.status);
    if (e.answer) {
        EXPECT_EQ(reply.body, e.answer);
    }
    // A 202 has no body and therefore must not name a content type.
    if (e.status == 200) {
        EXPECT_EQ(reply.header("content-type"), "application/json");
    } else {
        EXPECT_FALSE(reply.has("content-type"));
    }
    // Matters for the rows with tools/call: an unknown name, params that are no object and a call
    // without an id must all end before the tool runs.
    EXPECT_TRUE(tool_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Messages, McpExchangeTest, ::testing::ValuesIn(exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

// A version that is a number is treated like a missing one and is not echoed. The two matching
// rows in the table above check only the status and the content type.
TEST_F(McpEndpointTest, InitializeWithoutAStringVersionAnswersTheCurrentRevision) {
    for (const char* body :
         {R"({"id":0,"method":"initialize","params":{"protocolVersion":5}})", R"({"id":0,"method":"initialize"})"}) {
        auto answer = nlohmann::json::parse(exchange(mcp_post(body)).body);
        EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18") << body;
    }
}

TEST_F(McpEndpointTest, ToolsListOffersTheCatalogueInOrder) {
    // The ordered type keeps the members as they arrived. The plain one sorts them by name, and
    // the checks of the key order and of the schema text below would then compare the wrong thing.
    auto answer = nlohmann::ordered_json::parse(exchange(mcp_post(R"({"id":"l","method":"tools/list"})")).body);
    const auto& listed = answer["result"]["tools"];
    auto catalogue = agent::tools();
    // Has to stop the test on a mismatch, because the loop indexes both lists by the length of the
    // catalogue.
    ASSERT_EQ(listed.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        EXPECT_EQ(listed[i]["name"], catalogue[i].name);
        EXPECT_EQ(listed[i]["description"], catalogue[i].description);
        EXPECT_EQ(listed[i]["inputSchema"].dump(), catalogue[i].parameters.dump()) << catalogue[i].name;
        std::vector<std::string> keys;
        for (auto it = listed[i].begin(); it != listed[i].end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    }
}

// Missing arguments reach the tool as an empty object, but an explicit null stays null, and an
// array is passed on as it is. Checking the arguments belongs to the tool and not to the endpoint.
TEST_F(McpEndpointTest, ToolsCallPassesTheArgumentsOnAndAnswersTheResult) {
    struct Case {
        const char* params;
        const char* args; // as the tool receives them
    };
    const Case cases[] = {
        {R"({"name":"list_connections"})", "{}"},
        {R"({"name":"list_connections","arguments":null})", "null"},
        {R"({"name":"run_command","arguments":{"command":"ls","timeout_secs":5}})",
         R"({"command":"ls","timeout_secs":5})"},
        {R"({"name":"run_command","arguments":[1,"x"]})", R"([1,"x"])"},
    };
    for (const auto& c : cases) {
        std::string body = std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)") + c.params + "}";
        HttpReply reply = exchange(mcp_post(body));
        EXPECT_EQ(reply.status, 200);
        // Taken from the row itself, so the expected text follows whichever tool the row names.
        std::string name = nlohmann::json::parse(c.params)["name"];
        EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"ran )" + name +
                                  R"("}],"isError":false}})");
        // Calling back() on an empty vector is undefined, so the test stops here if no call
        // arrived. Each row adds one call, which makes the last entry the one of this row.
        ASSERT_FALSE(tool_calls().empty());
        EXPECT_EQ(tool_calls().back(), std::make_pair(name, std::string(c.args)));
    }
}

TEST_F(McpEndpointTest, AScreenshotIsAnImageEntry) {
    // The image bytes 89 50 4E 47 turn into base64 in two groups: the first three give iVBO, and
    // the one left over gives Rw with two padding signs.
    HttpReply reply = exchange(mcp_post(R"({"id":4,"method":"tools/call","params":{"name":"read_screen"}})"));
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"image","data":"iVBORw==",)"
                          R"("mimeType":"image/png"}],"isError":false}})");
}

TEST_F(McpEndpointTest, OneConnectionCarriesSeveralRequests) {
    RawHttp client(port);
    // Both requests go out in one write, so the second may already be in the buffer when the first
    // is parsed. The server must keep those bytes and answer in order.
    ASSERT_TRUE(client.send(mcp_post(kEndpointPing) + mcp_post(R"({"id":2,"method":"ping"})")));
    auto first = client.read();
    auto second = client.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, kPong);
    EXPECT_EQ(second->body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    // Sent only after both answers were read, which shows that the connection stays open between
    // requests.
    ASSERT_TRUE(client.send(mcp_post(R"({"id":3,"method":"ping"})")));
    auto third = client.read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
}

TEST_F(McpEndpointTest, BodiesOverTheLimitAnswer413AndClose) {
    const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
    // A body that fits exactly is read: a JSON string of 2 MiB.
    std::string fits = "\"" + std::string(app::mcp::kMaxBody - 2, 'a') + "\"";
    EXPECT_EQ(exchange(mcp_post(fits)).status, 202);

    // One letter more than above, so the body is kMaxBody + 1 bytes long.
    std::string over = "\"" + std::string(app::mcp::kMaxBody - 1, 'a') + "\"";
    {
        RawHttp client(port);
        ASSERT_TRUE(client.connected());
        // The result is not checked, as the server may answer and close before it has taken the
        // whole body.
        client.send(mcp_post(over));
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, limit_text);
        EXPECT_EQ(reply->header("content-type"), kTextPlain);
        // The connection cannot be used again: what is left of the body would be read as the next
        // request.
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        // Chunked, so the size shows only while reading.
        RawHttp client(port);
        std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Three of these make 3 MiB against the limit of 2 MiB. The blanks would be allowed before
        // a JSON value, so it is the size that is refused and not the content.
        std::string chunk = std::string(1 << 20, ' ');
        char size[16];
        // A chunk starts with its size in hex: 1048576 becomes 100000, which with the line end and
        // the closing zero byte takes 9 of the 16 bytes.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        std::string body;
        for (int i = 0; i < 3; ++i)
            body += size + chunk + "\r\n";
        // The final chunk of size 0 is never sent, so the 413 has to come while the body is still
        // open; a server that waited for its end would not answer.
        client.send(head + body);
        auto reply = client.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, limit_text);
    }
}

TEST_F(McpEndpointTest, AClientThatWaitsForContinueGetsItBeforeSendingTheBody) {
    RawHttp client(port);
    std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer() +
                       "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(std::strlen(kEndpointPing)) + "\r\n\r\n";
    // Only the head is sent so far. Reading the interim answer before the body goes out proves
    // that the server does not wait for the body first.
    ASSERT_TRUE(client.send(head));
    auto interim = client.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send(kEndpointPing));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPong);
}

TEST_F(McpEndpointTest, ABadRequestLineAnswers400AndCloses) {
    RawHttp client(port);
    client.send("NOT HTTP AT ALL\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    // After a line it cannot parse, the server does not know where the next request would begin,
    // so it must not go on reading from this connection.
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(McpEndpointTest, ATokenChangeAppliesFromTheNextRequest) {
    EXPECT_EQ(exchange(mcp_post(kEndpointPing)).status, 200);
    const std::string fresh = "fedcba9876543210fedcba9876543210fedcba9876543210";
    // Changes the setting directly and not through a command. The old token failing on the very
    // next request shows that the server looks the token up each time and keeps no copy from its
    // start.
    copilot->change([&](app::Settings& s) { s.mcp_token = fresh; });
    EXPECT_EQ(exchange(mcp_post(kEndpointPing)).status, 401);
    EXPECT_EQ(exchange(http_request("POST", "/mcp", {"Content-Type: application/json", bearer(fresh)}, kEndpointPing)).status,
              200);
    copilot->change([&](app::Settings& s) { s.mcp_token = ""; });
    EXPECT_EQ(
        exchange(http_request("POST", "/mcp", {"Content-Type: application/json", "Authorization: Bearer "}, kEndpointPing))
            .status,
        401);
    EXPECT_TRUE(services.events("mcp-status").size() == 1); // only the start
}

// Builds a batch of n pings with the ids 0 to n - 1. The comma goes before each entry but the
// first, so n = 2 gives two objects with one comma between them, and n = 0 gives an empty array.
std::string ping_batch(std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i)
        body += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"method":"ping"})";
    return body + "]";
}

TEST_F(McpEndpointTest, ABatchOverTheLengthLimitIsRefusedWholeBeforeAnythingRuns) {
    // A batch of exactly the limit is still answered in full, and the last id, one less than the
    // count, shows that nothing was cut off at the end.
    auto full = nlohmann::json::parse(exchange(mcp_post(ping_batch(app::mcp::kMaxBatch))).body);
    ASSERT_EQ(full.size(), app::mcp::kMaxBatch);
    EXPECT_EQ(full.back()["id"], app::mcp::kMaxBatch - 1);

    std::string over = ping_batch(app::mcp::kMaxBatch);
    // Turns the closing bracket into a comma so that one more message can follow, which makes
    // kMaxBatch + 1 with a tool call as the last.
    over.back() = ',';
    over += R"({"id":"t","method":"tools/call","params":{"name":"list_sessions"}}])";
    HttpReply reply = exchange(mcp_post(over));
    EXPECT_EQ(reply.status, 200);
    // The refusal is one object and not an array, and its id is null because it belongs to no
    // single message.
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a batch holds at most )" +
                              std::to_string(app::mcp::kMaxBatch) + R"( messages"}})");
    EXPECT_TRUE(tool_calls().empty());
}

// Answers of 6 MiB each: the third would take the batch past 16 MiB, so it
// and every request after it answer the error, and nothing after it runs.
TEST_F(McpEndpointTest, ABatchsAnswerStopsAtItsSizeLimit) {
    const std::size_t big = 6u << 20;
    // Stops the build if the cap moves to where the third answer is no longer the one that crosses
    // it, since the counts below rely on that.
    static_assert(2 * (6u << 20) < app::mcp::kMaxBatchAnswer && 3 * (6u << 20) > app::mcp::kMaxBatchAnswer);
    auto call = [&](int id, std::size_t bytes) {
        return R"({"id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"run_command","arguments":{"bytes":)" +
               std::to_string(bytes) + "}}}";
    };
    // Six messages, but five answers: the ping without an id gets none, not even the error. The
    // last call asks for a single byte, so it is refused for its place after the limit and not for
    // its size.
    std::string body = "[" + call(1, big) + "," + call(2, big) + "," + call(3, big) + R"(,{"id":4,"method":"ping"},)" +
                       R"({"method":"ping"},)" + call(5, 1) + "]";
    HttpReply reply = exchange(mcp_post(body));
    ASSERT_EQ(reply.status, 200);
    // The error entries are added on top of the capped part, hence the small allowance.
    EXPECT_LE(reply.body.size(), app::mcp::kMaxBatchAnswer + 1024);
    auto answers = nlohmann::json::parse(reply.body);
    ASSERT_EQ(answers.size(), 5u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i]["id"], i + 1);
        EXPECT_EQ(answers[i]["result"]["content"][0]["text"].get<std::string>().size(), big);
    }
    const std::string limit =
        "the batch's answer reached its limit of " + std::to_string(app::mcp::kMaxBatchAnswer) + " bytes";
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(answers[i]["id"], i + 1);
        EXPECT_EQ(answers[i]["error"]["code"], -32603);
        EXPECT_EQ(answers[i]["error"]["message"], limit);
    }
    // The third call did run, since the size of its answer is known only afterwards; the fifth did
    // not.
    EXPECT_EQ(tool_calls().size(), 3u);
}

// A single answer is measured before it is written: one that fits the cap
// exactly is sent, one byte more (or escapes that double a text) answers
// the error instead.
TEST_F(McpEndpointTest, ASingleAnswerStopsAtItsSizeLimit) {
    auto call = [](const char* what, std::size_t n) {
        return R"({"id":9,"method":"tools/call","params":{"name":"run_command","arguments":{")" + std::string(what) +
               R"(":)" + std::to_string(n) + "}}}";
    };
    // The answer's length around an empty text.
    const std::size_t frame = exchange(mcp_post(call("bytes", 0))).body.size();
    const std::string refused = R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"the answer reached its limit of )" +
                                std::to_string(app::mcp::kMaxAnswer) + R"( bytes"}})";
    struct Row {
        const char* name;
        const char* what;
        std::size_t count;
        bool sent;
    };
    // The quotes alone would fit, at half the cap. Escaped they fill it, and the frame around them
    // takes the answer past it, so a check of the unescaped text would let this row through.
    const Row rows[] = {
        {"fits_exactly", "bytes", app::mcp::kMaxAnswer - frame, true},
        {"one_byte_more", "bytes", app::mcp::kMaxAnswer - frame + 1, false},
        {"escapes_double_the_text", "quotes", app::mcp::kMaxAnswer / 2, false},
    };
    for (const auto& row : rows) {
        HttpReply reply = exchange(mcp_post(call(row.what, row.count)));
        ASSERT_EQ(reply.status, 200) << row.name;
        if (row.sent) {
            // Confirms that the row really sits on the limit; if the frame were measured wrongly,
            // the row could pass without testing the edge.
            EXPECT_EQ(reply.body.size(), app::mcp::kMaxAnswer) << row.name;
            EXPECT_EQ(nlohmann::json::parse(reply.body)["result"]["content"][0]["text"].get<std::string>().size(),
                      row.count);
        } else {
            EXPECT_EQ(reply.body, refused) << row.name;
        }
    }
}

} // namespace
