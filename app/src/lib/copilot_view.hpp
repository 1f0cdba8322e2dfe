// The answer of the assistant's settings commands, and the settings input
// that copilot_save_settings and copilot_test read.
#pragma once

#include "copilot/settings.hpp"
#include "json/value.hpp"
#include "lib/app_state.hpp"
#include "lib/copilot_state.hpp"

#include <string>

namespace qarn::app {

// The settings as the page sends them; every member is required.
struct SettingsInput {
    copilot::ProviderInput provider;
    copilot::ApprovalMode approval = copilot::ApprovalMode::Ask;
    bool mcp_enabled = false;
    std::uint16_t mcp_port = 0;
};
Result<SettingsInput> read_settings_input(const json::Value& v);

// The vault id of a provider's key; nullopt for Ollama.
std::optional<Uuid> provider_key_id(copilot::ProviderKind kind);

// {"enabled","port","token","running","error"}: takes the settings lock,
// then the MCP state lock, one after the other.
std::string mcp_view_json(CopilotState& copilot);
// {"provider","models","openaiBaseUrl","ollamaBaseUrl","approval","keysSaved","mcp"}.
// Takes the settings lock, the vault lock and the MCP state lock, one at a time.
std::string settings_view_json(AppState& app, CopilotState& copilot);

} // namespace qarn::app
