// The provider configuration of one chat turn or one provider test.
#pragma once

#include "copilot/model.hpp"
#include "lib/app_state.hpp"

#include <optional>

namespace qarn::app {

// A managed state that only test code registers, to reach a local TLS
// server with its own CA or to shorten the time-outs; copilot_test uses it.
struct ProviderTestOptions {
    copilot::StreamOptions stream;
};

// The provider, model and base URL of the settings, with the key given or
// else the one the vault keeps under the provider's reserved id ("ai.noKey"
// when there is none, also when there is no vault at all; "vault.locked"
// while the vault is locked). Ollama takes no key and never touches the
// vault. An OpenAI-compatible base URL other than OpenAI's own goes without
// a key when there is no vault or no key in it (a locked vault is still
// "vault.locked"). Takes the vault lock only while it reads the key.
Result<copilot::ProviderConfig> config_for(AppState& app, const copilot::Settings& settings,
                                           std::optional<Secret> key);

} // namespace qarn::app
