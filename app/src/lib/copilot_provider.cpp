#include "lib/copilot_provider.hpp"

#include "lib/cmd_error.hpp"
#include "lib/copilot_view.hpp"

namespace qarn::app {

using copilot::ProviderKind;

Result<copilot::ProviderConfig> config_for(AppState& app, const copilot::Settings& settings,
                                           std::optional<Secret> key) {
    copilot::ProviderConfig config;
    config.kind = settings.provider;
    switch (settings.provider) {
    case ProviderKind::Anthropic:
        config.model = settings.models.anthropic;
        config.base_url = settings.anthropic_base_url;
        break;
    case ProviderKind::OpenAi:
        config.model = settings.models.openai;
        config.base_url = settings.openai_base_url;
        config.official = copilot::openai_official(config.base_url);
        break;
    case ProviderKind::Ollama:
        config.model = settings.models.ollama;
        config.base_url = settings.ollama_base_url;
        return config; // a given key is dropped (and wiped) here
    }
    if (key) {
        config.api_key = std::move(*key);
        return config;
    }
    auto manager = lock(app.vault);
    vault::Vault* open = TRY(manager->unlocked());
    auto stored = open->get(*provider_key_id(settings.provider));
    if (!stored)
        return UserError("ai.noKey").with("provider", std::string(copilot::provider_display(settings.provider)));
    config.api_key = std::move(*stored);
    return config;
}

} // namespace qarn::app
