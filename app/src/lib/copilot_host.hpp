// The application side of a chat turn: ChatHost holds the turn's state
// (its chat, the answer text not yet in the transcript, its event channel
// and focus), and SharedHost is the run's Host over it. One per turn; the
// run, its tool calls and copilot_send share it.
//
// Locks: `chat` and `text`, each held for a short change only; `chat` also
// while the chat file is written. The text lock is released before the
// chat lock is taken; no other lock is held with either.
#pragma once

#include "copilot/run.hpp"
#include "lib/agent_gate.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace qarn::app {

// The system prompt of a turn: what the assistant is, the session the user
// looks at (read anew each time, with the SSH session's directory), the
// guidelines, and the language of the answer. Never fails.
std::string system_prompt(AppState& app, const std::optional<Uuid>& focus, std::string_view lang);

// Raises the stop of the chat's running turn, if any, and denies the chat's
// pending approvals (copilot_stop, and a chat deleted meanwhile). Any thread.
void stop_chat(CopilotState& copilot, const Uuid& chat);

class ChatHost {
  public:
    ChatHost(AgentHandle h, std::string lang, shell::ChannelPtr events, chats::Chat chat, std::optional<Uuid> focus,
             std::shared_ptr<StopSignal> stop)
        : h(std::move(h)), lang(std::move(lang)), events(std::move(events)), turn(chats::user_turns(chat.items)),
          first_entry(chat.items.size()), chat(std::move(chat)), focus(focus), stop(std::move(stop)) {}

    // Sends one AgentEvent; a page that has gone is ignored.
    void send(const json::Json& event) const;
    // Buffered answer text becomes an "assistant" item, unless it is only
    // white space (then it is dropped).
    void flush_text();
    // Writes the chat (moving its `updated`). After a stop, a chat whose
    // file is gone was deleted meanwhile and is not written again.
    Result<void> save();
    // The reporter of this turn's tool items: a "tool" event, and the item
    // upserted into the chat among this turn's entries (written at the next
    // save).
    void report(const chats::ToolItem& item);
    // The entry id of the turn's next tool call ("turn-T-call-N"). Any thread.
    std::string next_tool_id();

    const AgentHandle h;
    const std::string lang;
    const shell::ChannelPtr events;
    // The turn's number in its chat, and the index of its first entry after
    // the user's message (the chat given holds that message already).
    const std::size_t turn;
    const std::size_t first_entry;
    Guarded<chats::Chat> chat;
    Guarded<std::string> text;
    const std::optional<Uuid> focus;
    const std::shared_ptr<StopSignal> stop;

  private:
    std::atomic<std::size_t> m_calls{0};
};

class SharedHost final : public copilot::Host {
  public:
    explicit SharedHost(std::shared_ptr<ChatHost> host) : m_host(std::move(host)) {}
    std::string system_prompt() override;
    void text(std::string_view piece) override;
    void history(const std::vector<copilot::Message>& messages) override;
    agent::ToolResult run_tool(const agent::ToolCall& call) override;

  private:
    std::shared_ptr<ChatHost> m_host;
};

} // namespace qarn::app
