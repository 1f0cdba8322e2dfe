/*
 * Converts between the assistant's settings and the JSON exchanged with the page. Incoming JSON is
 * read member by member into a SettingsInput, and the first member that fails ends the read with
 * its error. The outgoing views work on copies: each lock is held just long enough to take what is
 * needed, and the text is built afterwards. mcp_json supplies both the separate MCP view and the
 * "mcp" member of the full view, so the two keep the same shape.
 */
#include "lib/copilot_view.hpp"

#include "json/read.hpp"
#include "json/write.hpp"
#include "lib/cmd_error.hpp"
#include "lib/payload.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qarn::app {
namespace {

json::Json models_json(const copilot::Models& m) {
    json::Json j = json::Json::object();
    j["anthropic"] = m.anthropic;
    j["openai"] = m.openai;
    j["ollama"] = m.ollama;
    return j;
}

json::Json mcp_json(CopilotState& copilot) {
    Settings s = copilot.settings();
    bool running = false;
    std::optional<std::vector<Part>> error;
    {
        // The guard lives only in this block: running and error are copied under one lock, so they
        // describe the same moment, and the JSON is built after its release.
        auto mcp = lock(copilot.mcp_state);
        running = mcp->stop.has_value();
        error = mcp->error;
    }
    json::Json j = json::Json::object();
    j["enabled"] = s.mcp_enabled;
    j["port"] = s.mcp_port;
    j["token"] = s.mcp_token;
    j["running"] = running;
    // parts_json yields text; parsing it back nests the parts as JSON rather than as a quoted
    // string.
    j["error"] = error ? json::Json::parse(parts_json(*error)) : json::Json(nullptr);
    return j;
}

} // namespace

Result<SettingsInput> read_settings_input(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct SettingsInput"));
    SettingsInput in;
    // The result is cast straight to the enum, so the order of these names must follow the
    // enumerators.
    in.provider.provider = static_cast<copilot::ProviderKind>(
        TRY(json::read_variant(*TRY(obj.require("provider")), {"anthropic", "openai", "ollama"})));
    const json::Value& models = *TRY(obj.require("models"));
    auto m = TRY(json::ObjectReader::open(models, "struct Models"));
    in.provider.models.anthropic = TRY(json::read_string(*TRY(m.require("anthropic"))));
    in.provider.models.openai = TRY(json::read_string(*TRY(m.require("openai"))));
    in.provider.models.ollama = TRY(json::read_string(*TRY(m.require("ollama"))));
    in.provider.openai_base_url = TRY(json::read_string(*TRY(obj.require("openaiBaseUrl"))));
    in.provider.ollama_base_url = TRY(json::read_string(*TRY(obj.require("ollamaBaseUrl"))));
    in.approval = static_cast<copilot::ApprovalMode>(
        TRY(json::read_variant(*TRY(obj.require("approval")), {"ask", "dangerous", "auto"})));
    in.mcp_enabled = TRY(json::read_bool(*TRY(obj.require("mcpEnabled"))));
    in.mcp_port = TRY(json::read_u16(*TRY(obj.require("mcpPort"))));
    return in;
}

std::optional<Uuid> provider_key_id(copilot::ProviderKind kind) {
    switch (kind) {
    case copilot::ProviderKind::Anthropic: return Uuid::parse(kAnthropicKeyId);
    case copilot::ProviderKind::OpenAi: return Uuid::parse(kOpenAiKeyId);
    case copilot::ProviderKind::Ollama: return std::nullopt;
    }
    // Reached only by a value outside the enumerators, which then counts as having no key.
    return std::nullopt;
}

std::string mcp_view_json(CopilotState& copilot) { return json::dump_compact(mcp_json(copilot)); }

std::string settings_view_json(AppState& app, CopilotState& copilot) {
    Settings s = copilot.settings();
    // The temporary guard ends with this statement, before mcp_json takes its own lock.
    std::vector<Uuid> ids = lock(app.vault)->ids();
    auto saved = [&](copilot::ProviderKind kind) {
        auto id = provider_key_id(kind);
        return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
    };
    json::Json keys = json::Json::object();
    keys["anthropic"] = saved(copilot::ProviderKind::Anthropic);
    keys["openai"] = saved(copilot::ProviderKind::OpenAi);
    json::Json j = json::Json::object();
    j["provider"] = std::string(copilot::provider_name(s.provider));
    j["models"] = models_json(s.models);
    j["openaiBaseUrl"] = s.openai_base_url;
    j["ollamaBaseUrl"] = s.ollama_base_url;
    j["approval"] = std::string(copilot::approval_name(s.approval));
    j["keysSaved"] = std::move(keys);
    j["mcp"] = mcp_json(copilot);
    return json::dump_compact(j);
}

} // namespace qarn::app
