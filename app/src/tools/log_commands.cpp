// The session-log folder commands.
#include "error/error.hpp"
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "store/atomic_file.hpp"
#include "tools/tools_state.hpp"

#include <system_error>

namespace qarn::app {
namespace {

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
    if (!opened) return Answer::failure(UserError("log.openFolder").caused_by(std::move(opened).take_error()));
    return Answer::null();
}

constexpr Command kCommands[] = {
    {"log_folder", cmd_log_folder},
    {"log_open_folder", cmd_log_open_folder},
};

} // namespace

std::span<const Command> log_commands() { return kCommands; }

} // namespace qarn::app
