// copilot_test: one tiny prompt to the provider that the settings panel
// describes, with the typed key or the stored one. Nothing is saved.
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/copilot_provider.hpp"
#include "lib/copilot_view.hpp"
#include "text/unicode.hpp"

namespace qarn::app {

namespace {

Result<std::string> run_test(AppState& app, CopilotState& copilot, const SettingsInput& input,
                             std::optional<Secret> key, const copilot::StreamOptions& options) {
    copilot::Settings settings = copilot.settings();
    settings.apply_provider(input.provider);
    copilot::ProviderConfig config = TRY(config_for(app, settings, std::move(key)));
    copilot::ModelRequest request;
    request.system = "You are a connectivity test. Reply with the single word OK.";
    request.messages.push_back({copilot::Message::Role::User, {copilot::TextPart{"ping"}}});
    copilot::ModelReply reply = TRY(copilot::run_model(config, request, [](std::string_view) {}, options));
    return reply.text;
}

Answer cmd_copilot_test(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    auto copilot = QARN_NEED(call.state<CopilotState>());
    SettingsInput input = QARN_NEED(call.args().required<SettingsInput>("settings", read_settings_input));
    auto typed = QARN_NEED(call.args().opt_text("apiKey"));
    std::optional<Secret> key;
    if (typed) {
        std::string_view trimmed = text::trim(*typed);
        if (!trimmed.empty()) key = Secret(trimmed);
        std::fill(typed->begin(), typed->end(), '\0');
    }
    copilot::StreamOptions options;
    if (auto injected = call.state<ProviderTestOptions>(); injected.ok()) options = injected.value()->stream;
    Later later = QARN_NEED(call.later());
    // The request may wait for its time-outs: as a fiber, whose HTTP client
    // parks on its sockets and holds no thread meanwhile.
    later.in_fiber([app, copilot, input = std::move(input),
                         key = std::make_shared<std::optional<Secret>>(std::move(key)), options] {
        auto reply = run_test(*app, *copilot, input, std::move(*key), options);
        if (!reply) return Answer::failure(std::move(reply).take_error());
        return Answer::value(json::quote(reply.value()));
    });
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"copilot_test", cmd_copilot_test},
};

} // namespace

std::span<const Command> copilot_test_commands() { return kCommands; }

} // namespace qarn::app
