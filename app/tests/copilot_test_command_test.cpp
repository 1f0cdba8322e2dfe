// copilot_test through the dispatcher against the fake provider on
// 127.0.0.1: a typed key, a stored key, Ollama without a key, and the
// failures before any request.
#include "fake_provider/fake_provider.hpp"
#include "lib/copilot_provider.hpp"
#include "lib/copilot_state.hpp"
#include "lib/payload.hpp"
#include "support/command_fixture.hpp"
#include "support/silent_listener.hpp"

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

// A complete OpenAI-style stream: one content delta, a chunk with the finish reason, then the
// [DONE] marker. The text goes through json::quote because it is spliced into raw JSON, so quotes
// and line breaks in it stay valid.
std::string ok_stream(const std::string& text) {
    return sse(R"({"choices":[{"index":0,"delta":{"content":)" + json::quote(text) + R"(},"finish_reason":null}]})") +
           sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
}
// The same short answer in Anthropic's event form, which ends with message_stop instead of a
// [DONE] marker.
std::string anthropic_ok(const std::string& text) {
    return sse(R"({"type":"message_start","message":{}})", "message_start") +
           sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json::quote(text) + "}}") +
           sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") + sse(R"({"type":"message_stop"})");
}

class CopilotTest : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        copilot = CopilotState::open(tmp.path / "data");
        // Anthropic's address is taken from the stored settings, as the arguments built below have
        // no field for it. The OpenAI and Ollama addresses travel in the arguments.
        copilot->change([&](Settings& s) { s.anthropic_base_url = server.url(); });
        states->manage(copilot);
        auto options = std::make_shared<ProviderTestOptions>();
        options->stream.timeouts.read = std::chrono::seconds(5);
        states->manage(options);
    }
    // key_json is spliced in as raw JSON: an empty string leaves the apiKey field out, "null"
    // sends a null, and a quoted string sends that string. The spaces round the OpenAI address and
    // the slash at the end of Ollama's are deliberate: both must still lead to
    // /v1/chat/completions.
    std::string args(const char* provider, const std::string& key_json) {
        return R"({"settings":{"provider":")" + std::string(provider) +
               R"(","models":{"anthropic":"claude-x","openai":"gpt-x","ollama":"llama-x"},"openaiBaseUrl":" )" +
               server.url() + R"(/v1 ","ollamaBaseUrl":")" + server.url() + R"(/v1/","approval":"ask","mcpEnabled":false,"mcpPort":1})" +
               (key_json.empty() ? "" : R"(,"apiKey":)" + key_json) + "}";
    }
    void reply(const std::string& stream) {
        ScriptedReply r;
        r.chunks = realistic_chunks(stream);
        server.script(r);
    }
    FakeProvider server;
    std::shared_ptr<CopilotState> copilot;
};

TEST_F(CopilotTest, ATypedKeyWorksWhileTheVaultIsLockedAndNothingIsSaved) {
    put_vault(VaultState::Locked);
    // The arguments carry settings of their own, so comparing the file before and after shows that
    // testing them does not store them.
    std::string before = slurp(tmp.path / "data" / "copilot-settings.json");
    reply(ok_stream("OK, I am here."));
    // The blanks round the key must be trimmed: the request below carries "Bearer sk-typed". With
    // the vault locked, the key can come from nowhere but the arguments.
    auto r = call("copilot_test", args("openai", R"("  sk-typed  ")"));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, R"("OK, I am here.")");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.headers["authorization"], "Bearer sk-typed");
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["model"], "gpt-x");
    EXPECT_EQ(body["messages"][0]["content"], "You are a connectivity test. Reply with the single word OK.");
    EXPECT_EQ(body["messages"][1]["content"][0]["text"], "ping");
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(slurp(tmp.path / "data" / "copilot-settings.json"), before);
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "data" / "copilot-chats"));
}

TEST_F(CopilotTest, TheStoredKeyIsUsedWhenNoneIsTyped) {
    put_vault(VaultState::Unlocked);
    set_secret(kAnthropicKeyId, "sk-stored");
    reply(anthropic_ok("OK"));
    // A key of blanks counts as none typed, so the stored one is sent.
    auto r = call("copilot_test", args("anthropic", R"("   ")"));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, R"("OK")");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.headers["x-api-key"], "sk-stored");
    EXPECT_EQ(nlohmann::json::parse(req.body)["model"], "claude-x");
}

TEST_F(CopilotTest, OllamaNeedsNoKeyAndIgnoresATypedOne) {
    reply(ok_stream("OK"));
    // No vault was put in place, and the missing authorization header shows that the typed key was
    // dropped rather than sent along.
    auto r = call("copilot_test", args("ollama", R"("sk-ignored")"));
    ASSERT_TRUE(r.ok) << r.json;
    auto req = server.requests().at(0);
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_FALSE(req.headers.contains("authorization"));
    EXPECT_EQ(nlohmann::json::parse(req.body)["model"], "llama-x");
}

// A server that speaks OpenAI's protocol on this machine or the LAN may
// need no key: with no vault, or none stored, it is asked without one.
// OpenAI's own endpoint still wants a key, and a locked vault is opened first.
TEST_F(CopilotTest, AnOpenAiCompatibleServerIsAskedWithoutAKeyWhenThereIsNone) {
    reply(ok_stream("OK"));
    auto without_vault = call("copilot_test", args("openai", ""));
    ASSERT_TRUE(without_vault.ok) << without_vault.json;
    put_vault(VaultState::Unlocked);
    reply(ok_stream("OK"));
    auto without_key = call("copilot_test", args("openai", ""));
    ASSERT_TRUE(without_key.ok) << without_key.json;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto& req : requests) {
        EXPECT_EQ(req.path, "/v1/chat/completions");
        EXPECT_FALSE(req.headers.contains("authorization"));
    }
    std::string official = args("openai", "");
    // This must match what args writes, the blank on both sides included. Otherwise find returns
    // npos and replace throws std::out_of_range.
    const std::string local = " " + server.url() + "/v1 ";
    official.replace(official.find(local), local.size(), "https://api.openai.com/v1");
    EXPECT_EQ(call("copilot_test", official).json, R"({"parts":[{"code":"ai.noKey","params":{"provider":"OpenAI"}}]})");
    // Still the two requests from above: the missing key is noticed before anything is sent to the
    // official address.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CopilotTest, FailuresBeforeAndAfterTheRequest) {
    // No vault holds no key: a provider that needs one says its key is
    // missing (not that a vault is), OpenAI's own endpoint included.
    std::string official = args("openai", "");
    const std::string local = " " + server.url() + "/v1 ";
    official.replace(official.find(local), local.size(), "https://api.openai.com/v1");
    EXPECT_EQ(call("copilot_test", args("anthropic", "null")).json,
              R"({"parts":[{"code":"ai.noKey","params":{"provider":"Anthropic"}}]})");
    EXPECT_EQ(call("copilot_test", official).json, R"({"parts":[{"code":"ai.noKey","params":{"provider":"OpenAI"}}]})");
    // A locked vault may hold it.
    put_vault(VaultState::Locked);
    EXPECT_EQ(code_of(call("copilot_test", args("openai", ""))), "vault.locked");
    EXPECT_EQ(code_of(call("copilot_test", args("anthropic", "null"))), "vault.locked");
    // The vault is open now but holds no Anthropic key, so the answer turns from vault.locked to
    // ai.noKey. The empty string typed here counts as no key, like the null above.
    unlock();
    auto none = call("copilot_test", args("anthropic", R"("")"));
    EXPECT_EQ(none.json, R"({"parts":[{"code":"ai.noKey","params":{"provider":"Anthropic"}}]})");
    // Covers all the calls so far: each was refused before a request went out.
    EXPECT_TRUE(server.requests().empty());
    ScriptedReply denied;
    denied.status = 401;
    denied.content_type = "application/json";
    // The provider's own error.message becomes the second part of the answer, after the coded part
    // that holds the status as a string.
    denied.chunks = {R"({"error":{"message":"Incorrect API key provided"}})"};
    server.script(denied);
    auto r = call("copilot_test", args("openai", R"("sk-wrong")"));
    EXPECT_EQ(r.json, R"({"parts":[{"code":"ai.http","params":{"provider":"OpenAI","status":"401"}},)"
                      R"({"text":"Incorrect API key provided"}]})");
    // Settings that lack the other fields are refused with a plain text error instead of being
    // filled with defaults.
    EXPECT_EQ(code_of(call("copilot_test", R"({"settings":{"provider":"openai"}})")).rfind("text:", 0), 0u);
}

// A provider that takes the connections and never answers: the tests wait
// on it with no shared thread, and local_shells answers meanwhile.
TEST_F(CopilotTest, TestsWaitingOnASilentProviderHoldNoSharedThread) {
    constexpr int kWaiting = 32;
    SilentListener silent(2 * kWaiting); // room in the backlog for every request
    ASSERT_NE(silent.port(), 0);
    // Longer than the one second that local_shells gets, so the tests are still waiting when it
    // answers, and short enough that all of them fail well inside the last wait of 30 seconds. It
    // must be set before the calls start.
    states->get<ProviderTestOptions>()->stream.timeouts.read = std::chrono::seconds(2);
    std::string url = silent.origin("http") + "/v1";
    std::string test_args = R"({"settings":{"provider":"ollama","models":{"anthropic":"a","openai":"o","ollama":"l"},)"
                         R"("openaiBaseUrl":"","ollamaBaseUrl":")" + url + R"(","approval":"ask","mcpEnabled":false,"mcpPort":1}})";
    std::vector<ReplyRecorder> tests(kWaiting);
    // The calls are started without pumping in between, so all 32 are in flight before
    // local_shells is asked.
    for (auto& rec : tests) ASSERT_TRUE(dispatcher->handle_invoke(services, "copilot_test", test_args, rec.reply()));
    ReplyRecorder shells;
    ASSERT_TRUE(dispatcher->handle_invoke(services, "local_shells", "{}", shells.reply()));
    EXPECT_TRUE(services.pump_until([&] { return !shells.all().empty(); }, std::chrono::seconds(1)));
    for (auto& rec : tests) EXPECT_TRUE(rec.all().empty()); // all still waiting
    EXPECT_TRUE(services.pump_until(
        [&] { return std::all_of(tests.begin(), tests.end(), [](auto& r) { return !r.all().empty(); }); },
        std::chrono::seconds(30)));
    // The fallback is an ok reply, so a recorder without a single answer to give fails this check
    // too instead of passing unseen.
    for (auto& rec : tests) EXPECT_FALSE(rec.only().value_or(Replied{true, ""}).ok);
}

} // namespace
