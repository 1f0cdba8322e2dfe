// The session-log commands: the logs of terminal tabs (start, append,
// stop: tasks, each holding the log set's lock for its whole operation,
// file writes included) and the log folder.
#include "error/error.hpp"
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "store/atomic_file.hpp"
#include "tools/tools_state.hpp"

#include <system_error>

namespace qarn::app {
namespace {

Answer cmd_log_start(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    std::string key = QARN_NEED(call.args().text("key"));
    std::string name = QARN_NEED(call.args().text("name"));
    auto dir = QARN_NEED(call.args().opt_text("dir"));
    // One reading of the clock, so the header's time and the file's day agree.
    session_log::LocalMoment now = session_log::local_now();
    auto logs = lock(*tools->logs);
    auto path = logs->start(key, std::move(name), tools->log_dir(dir), now.date, now.time_text);
    if (!path) return Answer::failure(std::move(path).take_error());
    return Answer::value(json::quote(path_text(*path)));
}

Answer cmd_log_append(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    std::string key = QARN_NEED(call.args().text("key"));
    std::string text = QARN_NEED(call.args().text("text"));
    // The page sets `flush` when the output has paused: the file is written
    // now rather than at the threshold or the flush thread's next round.
    bool flush = QARN_NEED(call.args().opt_boolean("flush")).value_or(false);
    auto logs = lock(*tools->logs);
    auto appended = logs->append(key, text, session_log::local_today());
    if (appended && flush) appended = logs->flush(key);
    if (!appended) return Answer::failure(std::move(appended).take_error());
    return Answer::null();
}

Answer cmd_log_stop(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    std::string key = QARN_NEED(call.args().text("key"));
    auto closed = lock(*tools->logs)->close(key);
    if (!closed) return Answer::failure(std::move(closed).take_error());
    return Answer::null();
}

Answer cmd_log_folder(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    auto dir = QARN_NEED(call.args().opt_text("dir"));
    return Answer::value(json::quote(path_text(tools->log_dir(dir))));
}

// The folder is made absolute and handed to the opener as a local folder
// (the shell turns it into a file:// URI), so typed text can never be
// opened as a web address. It is created private, like the data folder.
Answer cmd_log_open_folder(Call& call) {
    auto tools = QARN_NEED(call.state<ToolsState>());
    auto dir_text = QARN_NEED(call.args().opt_text("dir"));
    std::filesystem::path dir = tools->log_dir(dir_text);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) absolute = dir;
    auto created = create_private_dirs(absolute);
    if (!created)
        return Answer::failure(UserError("file.write").with("path", absolute).caused_by(std::move(created).take_error()));
    auto opened = call.services().open_folder(absolute);
    // The folder goes with the failure: with no file manager, its path is
    // what the user can still open by hand.
    if (!opened)
        return Answer::failure(
            UserError("log.openFolder").with("path", absolute).caused_by(std::move(opened).take_error()));
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"log_start", cmd_log_start},
    {"log_append", cmd_log_append},
    {"log_stop", cmd_log_stop},
    {"log_folder", cmd_log_folder},
    {"log_open_folder", cmd_log_open_folder},
};

} // namespace

std::span<const Command> log_commands() { return kCommands; }

} // namespace qarn::app
