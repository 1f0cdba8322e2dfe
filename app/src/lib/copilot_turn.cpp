// copilot_send and copilot_stop: one chat turn from the user's message to
// the stored chat, reported on the turn's channel as AgentEvents.
//
// A turn runs on a thread of its own: model requests and tool calls block
// it, and an approval may keep it waiting for minutes, which would take a
// thread of the shared blocking pool from file and library work. Turns are
// started by the user, one per chat at a time: a second send for a chat whose
// turn still runs is refused with "chat.busy", so two turns never write
// the same chat file and one turn's end never removes another's stop.
#include "lib/commands.hpp"
#include "lib/copilot_host.hpp"
#include "lib/copilot_provider.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace qarn::app {
namespace {

struct SendArgs {
    std::optional<Uuid> chat_id;
    std::string text;
    std::optional<Uuid> session_id;
    std::string lang;
    shell::ChannelPtr events;
};

json::Json event_of(const char* type) {
    json::Json j = json::Json::object();
    j["type"] = type;
    return j;
}

void send_event(const shell::ChannelPtr& events, const json::Json& event) {
    if (events) (void)events->send_json(json::dump_compact(event));
}

// Registers the turn's stop under the chat id unless a turn of that chat runs.
bool claim(CopilotState& copilot, const Uuid& chat, const std::shared_ptr<StopSignal>& stop) {
    return lock(copilot.stops)->emplace(chat, stop).second;
}

// Removes the entry only while it is still this turn's.
void release(CopilotState& copilot, const Uuid& chat, const std::shared_ptr<StopSignal>& stop) {
    auto stops = lock(copilot.stops);
    if (auto it = stops->find(chat); it != stops->end() && it->second == stop) stops->erase(it);
}

// Marks every unfinished tool item "denied", in transcript order, and reports it.
void deny_unfinished(ChatHost& host) {
    std::vector<chats::ToolItem> changed;
    {
        auto chat = lock(host.chat);
        for (auto& item : chat->items)
            if (auto* tool = std::get_if<chats::ToolItem>(&item))
                if (tool->status == chats::ToolStatus::Pending || tool->status == chats::ToolStatus::Running) {
                    tool->status = chats::ToolStatus::Denied;
                    changed.push_back(*tool);
                }
    }
    for (const auto& item : changed) {
        json::Json event = event_of("tool");
        event["item"] = chats::tool_item_json(item);
        host.send(event);
    }
}

Answer turn(const AgentHandle& h, SendArgs args, const copilot::StreamOptions& options) {
    CopilotState& copilot = *h.copilot;
    *lock(copilot.focused) = args.session_id;
    auto stop = std::make_shared<StopSignal>();

    chats::Chat chat;
    if (args.chat_id) {
        if (!claim(copilot, *args.chat_id, stop)) return Answer::failure(UserError("chat.busy"));
        auto loaded = copilot.chats.load(*args.chat_id);
        if (!loaded) {
            release(copilot, *args.chat_id, stop);
            return Answer::failure(std::move(loaded).take_error());
        }
        chat = std::move(loaded).take();
    } else {
        std::optional<std::string> connection;
        if (args.session_id)
            if (auto meta = session_meta(*h.app, *args.session_id)) connection = meta->name;
        chat = chats::Chat::make(args.text, std::move(connection));
        claim(copilot, chat.id, stop); // a new id: nobody else has it
        json::Json event = event_of("chat");
        event["id"] = chat.id.str();
        event["title"] = chat.title;
        send_event(args.events, event);
    }
    const Uuid chat_id = chat.id;
    chat.items.push_back(chats::UserItem{args.text});
    {
        std::lock_guard files(copilot.chat_files);
        // Deleted since it was loaded (the deletion raised this turn's stop).
        Result<void> saved = args.chat_id && stop->raised() && !std::filesystem::exists(copilot.chats.file_of(chat_id))
                                 ? Result<void>(UserError("chat.notFound"))
                                 : copilot.chats.save(chat);
        if (!saved) {
            release(copilot, chat_id, stop);
            return Answer::failure(std::move(saved).take_error());
        }
    }
    std::vector<copilot::Message> previous = copilot::read_messages(chat.messages);
    chat.messages = json::Json::array();

    auto host = std::make_shared<ChatHost>(h, args.lang, args.events, std::move(chat), args.session_id, stop);
    copilot::RunOutcome outcome;
    auto config = config_for(*h.app, copilot.settings(), std::nullopt);
    if (!config) {
        outcome.messages = previous;
        outcome.messages.push_back({copilot::Message::Role::User, {copilot::TextPart{args.text}}});
        outcome.error = std::move(config).take_error();
    } else {
        SharedHost shared(host);
        outcome = copilot::run(config.value(), shared, previous, args.text, *stop, options);
    }

    release(copilot, chat_id, stop);
    host->flush_text();
    lock(host->chat)->messages = copilot::messages_json(outcome.messages);
    deny_unfinished(*host);
    if (auto saved = host->save(); !saved) return Answer::failure(std::move(saved).take_error());
    if (outcome.error) {
        json::Json event = event_of("error");
        json::Json parts = json::Json::array();
        for (const Part& p : describe(*outcome.error))
            parts.push_back(json::Json::parse(p.to_json()));
        event["parts"] = std::move(parts);
        host->send(event);
    }
    host->send(event_of("done"));
    return Answer::value(json::quote(chat_id.str()));
}

Answer cmd_copilot_send(Call& call) {
    AgentHandle h = QARN_NEED(agent_handle(call));
    SendArgs args;
    args.chat_id = QARN_NEED(call.args().opt_uuid("chatId"));
    args.text = QARN_NEED(call.args().text("text"));
    args.session_id = QARN_NEED(call.args().opt_uuid("sessionId"));
    args.lang = QARN_NEED(call.args().text("lang"));
    args.events = QARN_NEED(call.args().channel("onEvent", call.services()));
    copilot::StreamOptions options;
    if (auto injected = call.state<ProviderTestOptions>(); injected.ok()) options = injected.value()->stream;
    Later later = QARN_NEED(call.later());
    std::thread([h, args = std::move(args), options, later]() mutable {
        try {
            later.answer(turn(h, std::move(args), options));
        } catch (const std::exception& e) { // never past the thread
            later.answer(Answer::failure(AnyError::text(std::string("the chat turn failed: ") + e.what())));
        }
    }).detach();
    return Answer::deferred();
}

Answer cmd_copilot_stop(Call& call) {
    auto copilot = QARN_NEED(call.state<CopilotState>());
    Uuid chat = QARN_NEED(call.args().uuid("chatId"));
    stop_chat(*copilot, chat);
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"copilot_send", cmd_copilot_send},
    {"copilot_stop", cmd_copilot_stop},
};

} // namespace

std::span<const Command> copilot_turn_commands() { return kCommands; }

void stop_chat(CopilotState& copilot, const Uuid& chat) {
    std::shared_ptr<StopSignal> stop;
    {
        auto stops = lock(copilot.stops);
        if (auto it = stops->find(chat); it != stops->end()) stop = it->second;
    }
    if (stop) stop->raise(); // outside the map's lock: the raise wakes the turn's waits
    deny_chat_approvals(copilot, chat);
}

} // namespace qarn::app
