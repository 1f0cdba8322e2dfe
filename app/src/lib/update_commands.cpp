// update_check: a task answered from the blocking pool.
#include "lib/commands.hpp"
#include "lib/data_dir.hpp"
#include "lib/update_check.hpp"
#include "runtime/runtime.hpp"

namespace qarn::app {
namespace {

Answer cmd_update_check(Call& call) {
    // A managed UpdateSettings exists only where test code registered one.
    UpdateSettings settings;
    if (auto injected = call.state<UpdateSettings>(); injected.ok()) settings = *injected.value();
    Later later = QARN_NEED(call.later());
    // The request may wait for its whole time-out: it belongs on the pool
    // for blocking work, not on a runtime thread.
    runtime::spawn_blocking([settings = std::move(settings), later = std::move(later)] {
        auto result = check_for_update(kVersion, settings);
        if (!result) return later.answer(Answer::failure(std::move(result).take_error()));
        later.answer(Answer::value(update_status_json(result.value())));
    });
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"update_check", cmd_update_check},
};

} // namespace

std::span<const Command> update_commands() { return kCommands; }

} // namespace qarn::app
