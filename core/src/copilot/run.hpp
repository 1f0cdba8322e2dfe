// The agent run of one chat turn: model requests in a loop, each reply's
// tool calls carried out in order through the host, until the model
// answers without tools, fails, reaches the turn limit, or is stopped.
//
// The run knows the application only through Host. It blocks its thread:
// each model request streams on it, and each tool call waits in
// Host::run_tool. A raised stop ends the run at the next step and cancels
// the model request under way; it always wins over an item that arrives
// at the same moment.
#pragma once

#include "copilot/model.hpp"
#include "runtime/stop.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::copilot {

// The most model requests one run makes.
inline constexpr int kMaxModelTurns = 30;
// What replaces a picture in the older tool results of a request.
inline constexpr const char* kOmittedScreenshot = "[older screenshot omitted]";

class Host {
  public:
    virtual ~Host() = default;
    // The system prompt, built anew for each model request.
    virtual std::string system_prompt() = 0;
    // One streamed piece of answer text.
    virtual void text(std::string_view piece) = 0;
    // The whole conversation of the coming model request (its history and
    // its prompt), before it is sent.
    virtual void history(const std::vector<Message>& messages) = 0;
    // Carries out one tool call; blocks until its result. Never fails.
    virtual agent::ToolResult run_tool(const agent::ToolCall& call) = 0;
};

struct RunOutcome {
    std::vector<Message> messages; // the conversation to store
    std::optional<AnyError> error;
};

// One run from the previous conversation and the user's prompt. Never
// throws; a failure comes back in `error` with the messages as of the last
// model request.
RunOutcome run(const ProviderConfig& config, Host& host, const std::vector<Message>& history, const std::string& prompt,
               runtime::StopSignal& stop, const StreamOptions& options = {});

// In the tool results of user messages that hold pictures, all but the
// `keep` newest such results have each picture replaced by the text
// kOmittedScreenshot. The list keeps its length.
void trim_images(std::vector<Message>& messages, std::size_t keep);

// The stored form of the conversation ("messages" of a chat file) and
// back. Reading is lenient: parts of kinds this client does not use are
// left out; a value that is no array gives an empty list.
json::Json messages_json(const std::vector<Message>& messages);
std::vector<Message> read_messages(const json::Json& stored);

} // namespace qarn::copilot
