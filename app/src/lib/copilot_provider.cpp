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
    // A server that speaks OpenAI's protocol but is not OpenAI's may need no
    // key: without a vault, or with none stored, it is asked without one.
    // A locked vault may hold the key, so it still has to be opened. Without
    // a vault no key can be stored either: a provider that needs one answers
    // that its key is missing, which tells the user what to set and where
    // (setting it then asks for a vault).
    const bool keyless_allowed = settings.provider == ProviderKind::OpenAi && !config.official;
    auto no_key = [&] {
        return UserError("ai.noKey").with("provider", std::string(copilot::provider_display(settings.provider)));
    };
    auto manager = lock(app.vault);
    auto open = manager->unlocked();
    if (!open && open.error().has_code("vault.missing")) {
        if (keyless_allowed) return config;
        return no_key();
    }
    auto stored = TRY(std::move(open))->get(*provider_key_id(settings.provider));
    if (stored) {
        config.api_key = std::move(*stored);
        return config;
    }
    if (keyless_allowed) return config;
    return no_key();
}

} // namespace qarn::app
