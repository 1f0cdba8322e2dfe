// update_check: a task answered from a fiber.
#include "lib/commands.hpp"
#include "lib/data_dir.hpp"
#include "lib/update_check.hpp"

namespace qarn::app {
namespace {

Answer cmd_update_check(Call& call) {
    // A managed UpdateSettings exists only where test code registered one.
    UpdateSettings settings;
    if (auto injected = call.state<UpdateSettings>(); injected.ok()) settings = *injected.value();
    Later later = QARN_NEED(call.later());
    // The request may wait for its whole time-out: as a fiber, whose HTTP
    // request parks on its sockets and holds no thread meanwhile.
    later.in_fiber([settings = std::move(settings)] {
        auto result = check_for_update(kVersion, settings);
        if (!result) return Answer::failure(std::move(result).take_error());
        return Answer::value(update_status_json(result.value()));
    });
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"update_check", cmd_update_check},
};

} // namespace

std::span<const Command> update_commands() { return kCommands; }

} // namespace qarn::app
