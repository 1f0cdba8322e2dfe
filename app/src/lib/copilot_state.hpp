// The managed state of the assistant and of the MCP server. One lock per
// member, each held only for a copy, an insert, a removal or a short
// change; no two of them are ever held together.
#pragma once

#include "chats/chat.hpp"
#include "copilot/settings.hpp"
#include "error/error.hpp"
#include "runtime/guarded.hpp"
#include "runtime/stop.hpp"
#include "text/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qarn::app {

using copilot::Settings;

// A waiting tool call: the chat whose turn made it (none for an MCP call)
// and the slot that carries the user's answer (true: approved).
struct PendingApproval {
    std::optional<Uuid> chat;
    std::shared_ptr<runtime::Slot<bool>> reply;
};

// The stop signal of a running chat turn: raised once, seen by every wait.
using StopSignal = runtime::StopSignal;

// The MCP server's state: the running server's stop action, the parts of
// its last bind or serve failure, and a generation counter.
struct ServerState {
    std::optional<std::function<void()>> stop;
    std::optional<std::vector<Part>> error;
    std::uint64_t generation = 0;
};

class CopilotState {
public:
    // Reads "copilot-settings.json" in `dir` (the defaults when it is
    // missing or unusable) and writes the settings back at once; a failed
    // write is ignored. Never fails. Blocks on the file.
    static std::shared_ptr<CopilotState> open(const std::filesystem::path& dir);

    CopilotState(std::filesystem::path settings_path, chats::ChatStore chats, Settings settings)
        : settings_path(std::move(settings_path)), chats(std::move(chats)), m_settings(std::move(settings)) {}

    // A copy of the current settings.
    Settings settings();
    // Changes the settings in memory under their lock.
    void change(const std::function<void(Settings&)>& edit);
    // Writes the current settings to the file (0600, the folder 0700). Saves
    // are serialised: the file always ends with the latest values, never
    // with an older snapshot written last. Blocks.
    Result<void> save_settings();

    const std::filesystem::path settings_path;
    const chats::ChatStore chats;
    Guarded<std::map<Uuid, PendingApproval>> approvals;
    Guarded<std::map<Uuid, std::shared_ptr<StopSignal>>> stops;
    Guarded<std::optional<Uuid>> focused;
    Guarded<ServerState> mcp_state;
    // The SSH sessions whose server was found to have no /bin/sh: their
    // commands go to the login shell as they are (agent_ssh.cpp).
    Guarded<std::set<Uuid>> without_sh;
    // Orders the writes of a running turn's chat file against the deletion
    // of that chat, so that a deleted chat is never written back.
    std::mutex chat_files;

private:
    Guarded<Settings> m_settings;
    std::mutex m_file; // orders the writes of the settings file
};

} // namespace qarn::app
