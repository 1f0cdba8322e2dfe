// The assistant's settings commands: show, save, provider keys, MCP token.
// Each answers the settings view. Provider keys live in the vault under
// their reserved ids and never reach the settings file or a log line.
#include "lib/commands.hpp"
#include "json/read.hpp"
#include "lib/agent_gate.hpp"
#include "lib/copilot_view.hpp"
#include "mcp/tool_call.hpp"
#include "text/unicode.hpp"

namespace qarn::app {
namespace {

using copilot::ProviderKind;

Answer view(Call& call, AppState& app, CopilotState& copilot) {
    (void)call;
    return Answer::value(settings_view_json(app, copilot));
}

// The MCP server follows a changed switch or port here: it stops a running
// server, starts one on the new port when enabled and announces
// "mcp-status", all before the command answers.
void apply_mcp_settings(Call& call, CopilotState& copilot) {
    (void)copilot;
    if (auto h = agent_handle(call)) mcp::apply(mcp::mcp_host(h.value()));
}

Answer cmd_copilot_settings(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto copilot = QARN_NEED(call.state<CopilotState>());
    return view(call, *app, *copilot);
}

Answer cmd_copilot_save_settings(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto copilot = QARN_NEED(call.state<CopilotState>());
    SettingsInput input = QARN_NEED(call.args().required<SettingsInput>("settings", read_settings_input));
    bool mcp_changed = false;
    copilot->change([&](Settings& s) {
        mcp_changed = input.mcp_enabled != s.mcp_enabled || input.mcp_port != s.mcp_port;
        s.apply_provider(input.provider);
        s.approval = input.approval;
        s.mcp_enabled = input.mcp_enabled;
        s.mcp_port = input.mcp_port;
    });
    if (auto saved = copilot->save_settings(); !saved) return Answer::failure(std::move(saved).take_error());
    if (mcp_changed) apply_mcp_settings(call, *copilot);
    return view(call, *app, *copilot);
}

Result<void> store_key(AppState& app, const Uuid& id, const std::optional<std::string>& key) {
    auto manager = lock(app.vault);
    vault::Vault* open = TRY(manager->unlocked());
    std::string_view trimmed = key ? text::trim(*key) : std::string_view();
    if (!trimmed.empty()) return open->set(id, Secret(trimmed));
    return open->remove({id});
}

Answer cmd_copilot_set_key(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto copilot = QARN_NEED(call.state<CopilotState>());
    auto provider = QARN_NEED(call.args().required<ProviderKind>("provider", [](const json::Value& v)
                                                                     -> Result<ProviderKind> {
        return static_cast<ProviderKind>(TRY(json::read_variant(v, {"anthropic", "openai", "ollama"})));
    }));
    auto key = QARN_NEED(call.args().opt_text("key"));
    std::optional<Uuid> id = provider_key_id(provider);
    if (id) {
        auto stored = store_key(*app, *id, key);
        if (key) std::fill(key->begin(), key->end(), '\0'); // the copy of the argument
        if (!stored) return Answer::failure(std::move(stored).take_error());
    }
    return view(call, *app, *copilot);
}

Answer cmd_mcp_regenerate_token(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto copilot = QARN_NEED(call.state<CopilotState>());
    std::string token = copilot::new_token();
    copilot->change([&](Settings& s) { s.mcp_token = token; });
    if (auto saved = copilot->save_settings(); !saved) return Answer::failure(std::move(saved).take_error());
    return view(call, *app, *copilot);
}

constexpr Command kCommands[] = {
    {"copilot_settings", cmd_copilot_settings},
    {"copilot_save_settings", cmd_copilot_save_settings},
    {"copilot_set_key", cmd_copilot_set_key},
    {"mcp_regenerate_token", cmd_mcp_regenerate_token},
};

} // namespace

std::span<const Command> copilot_settings_commands() { return kCommands; }

} // namespace qarn::app
