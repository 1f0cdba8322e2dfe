#include "lib/copilot_state.hpp"

#include "store/atomic_file.hpp"

namespace qarn::app {
namespace {

// Far above any settings file the program writes.
constexpr std::size_t kMaxSettingsFile = 1u << 20;

} // namespace

std::shared_ptr<CopilotState> CopilotState::open(const std::filesystem::path& dir) {
    auto path = dir / "copilot-settings.json";
    Settings settings;
    // A FIFO, a device or an outsized file in its place reads as no file:
    // the defaults apply and the next save puts a real file there.
    auto bytes = read_file_if_exists(path, kMaxSettingsFile);
    auto parsed = bytes && *bytes ? copilot::parse_settings(**bytes) : Result<Settings>(AnyError::text("unreadable"));
    settings = parsed ? std::move(parsed).take() : Settings::defaults();
    auto state = std::make_shared<CopilotState>(path, chats::ChatStore(dir / "copilot-chats"), std::move(settings));
    (void)state->save_settings(); // a failed write at start leaves the settings as read
    return state;
}

Settings CopilotState::settings() { return *m_settings.lock(); }

void CopilotState::change(const std::function<void(Settings&)>& edit) { edit(*m_settings.lock()); }

Result<void> CopilotState::save_settings() {
    std::lock_guard file(m_file);
    std::string text = copilot::settings_file_text(*m_settings.lock());
    return write_atomic(settings_path, text, TempName::Unique);
}

} // namespace qarn::app
