/*
 * Builds the system prompt of a chat turn and carries what the model run produces to the page and
 * into the stored chat. Streamed answer pieces go to the event channel at once and also into a
 * buffer, which becomes a transcript item when history() or run_tool() flushes it. Tool progress
 * comes back from execute through ChatHost::report, which updates the chat in memory; history()
 * then writes it to disk. After the run, turn() flushes and saves once more.
 */
#include "lib/copilot_host.hpp"

#include "lib/cmd_error.hpp"
#include "ssh/session.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

std::string_view protocol_label(Protocol p) {
    switch (p) {
    case Protocol::Ssh:
        return "SSH";
    case Protocol::Rdp:
        return "RDP";
    case Protocol::Serial:
        return "Serial";
    }
    return "SSH";
}

// Matches the exact tag only: "pt" gives Brazilian Portuguese, while "pt-BR", "en" or an empty tag
// gives English.
std::string_view language_name(std::string_view lang) {
    if (lang == "pt") return "Brazilian Portuguese";
    if (lang == "es") return "Spanish";
    if (lang == "zh") return "Simplified Chinese";
    return "English";
}

std::string focus_line(AppState& app, const std::optional<Uuid>& focus) {
    // A focused id for which session_meta finds nothing falls through to the last return, as if no
    // tab were focused.
    if (focus)
        if (auto meta = session_meta(app, *focus)) {
            std::string dir;
            // The directory is optional: when there is no SSH session or its directory is unknown,
            // dir stays empty and the sentence closes right after the session id.
            if (auto ssh = ssh_of(app, *focus); ssh.ok())
                if (auto cwd = ssh.value()->cwd()) dir = ", current directory " + *cwd;
            return "The user is looking at the " + std::string(protocol_label(meta->protocol)) + " session \"" +
                   meta->name + "\" on " + meta->host + " (session_id " + focus->str() + dir + ").";
        }
    return "No session tab is focused; use list_sessions or list_connections when you need one.";
}

} // namespace

std::string system_prompt(AppState& app, const std::optional<Uuid>& focus, std::string_view lang) {
    return "You are the copilot built into Qarnview, an SSH/RDP client. You help the user operate their servers by "
           "running commands over SSH and by looking at and controlling Windows desktops over RDP.\n" +
           focus_line(app, focus) +
           "\nGuidelines:\n"
           "- Prefer run_command for non-interactive commands: it runs in the terminal's current directory on a "
           "separate channel and returns the output. Use type_in_terminal only for interactive programs or when the "
           "user wants to watch.\n"
           "- Every action may need the user's approval; if one is denied, don't retry it unless asked.\n"
           "- Explain briefly before doing anything destructive, and prefer read-only checks first.\n"
           "- Never ask for, print or try to read passwords, private keys or tokens.\n"
           "- For RDP, call read_screen first and use the screenshot's pixel coordinates; check the screen again "
           "after acting.\n"
           "- Be concise. Use Markdown, and code blocks for commands and output.\n"
           "- Answer in " +
           std::string(language_name(lang)) + ".";
}

void ChatHost::send(const json::Json& event) const {
    if (events) (void)events->send_json(json::dump_compact(event));
}

void ChatHost::flush_text() {
    std::string taken;
    {
        auto buffer = lock(text);
        // The swap empties the shared buffer in one step, so a piece arriving later starts the
        // next item and no text is stored twice.
        taken.swap(*buffer);
    }
    if (text::trim(taken).empty()) return;
    lock(chat)->items.push_back(chats::AssistantItem{std::move(taken)});
}

Result<void> ChatHost::save() {
    auto c = lock(chat);
    // Held across both the existence check and the write, so cmd_copilot_delete_chat cannot remove
    // the file between them.
    std::lock_guard files(h.copilot->chat_files);
    // The file exists from the turn's first write on; gone after a stop, it was deleted.
    if (stop->raised() && !std::filesystem::exists(h.copilot->chats.file_of(c->id))) return {};
    return h.copilot->chats.save(*c);
}

void ChatHost::report(const chats::ToolItem& item) {
    json::Json event = json::Json::object();
    event["type"] = "tool";
    event["item"] = chats::tool_item_json(item);
    send(event);
    lock(chat)->upsert_tool(item, first_entry);
}

// The count is raised before use, so calls number from 1: the first call of turn 2 gets
// "turn-2-call-1".
std::string ChatHost::next_tool_id() { return chats::turn_tool_id(turn, ++m_calls); }

std::string SharedHost::system_prompt() { return app::system_prompt(*m_host->h.app, m_host->focus, m_host->lang); }

void SharedHost::text(std::string_view piece) {
    lock(m_host->text)->append(piece);
    json::Json event = json::Json::object();
    event["type"] = "text";
    event["text"] = std::string(piece);
    m_host->send(event);
}

void SharedHost::history(const std::vector<copilot::Message>& messages) {
    m_host->flush_text();
    lock(m_host->chat)->messages = copilot::messages_json(messages);
    (void)m_host->save(); // a failed write is retried by the next save
}

agent::ToolResult SharedHost::run_tool(const agent::ToolCall& model_call) {
    // Text streamed before the call must enter the transcript first, or the tool's entry would
    // stand ahead of the words that led to it.
    m_host->flush_text();
    const agent::ToolCall& call = model_call;
    // The card and the run go to the one session resolved here.
    Aim aim = take_aim(m_host->h, call, m_host->focus);
    chats::ToolItem item = new_tool_item(m_host->h, call, aim, chats::ToolSource::Copilot);
    // The entry gets the program's id; the call keeps the model's, which its
    // result must carry back.
    item.id = m_host->next_tool_id();
    // Copied out so that the chat lock is free during execute, whose reporter takes that lock
    // itself.
    Uuid chat_id = lock(m_host->chat)->id;
    // The reporter captures this shared pointer, which keeps the ChatHost alive for as long as the
    // callback exists.
    auto host = m_host;
    return execute(
        m_host->h, call, aim, std::move(item), [host](const chats::ToolItem& i) { host->report(i); },
        ApprovalRoute{m_host->events, chat_id}, m_host->stop.get());
}

} // namespace qarn::app
