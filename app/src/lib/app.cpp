#include "lib/app.hpp"

#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/setup.hpp"
#include "mcp/tool_call.hpp"
#include "runtime/log.hpp"
#include "shell/shell.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

namespace qarn::app {
namespace {

void install_log() {
    const char* filter = std::getenv("QARN_LOG");
    const char* no_color = std::getenv("NO_COLOR");
    const auto color = no_color && *no_color ? log::Color::Never : log::Color::Auto;
    if (!log::install(log::Filter::parse(filter ? filter : ""), color)) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::_Exit(1);
    }
}

// Lives for the whole process: tasks and the shell refer to it.
struct Application {
    States states;
    Dispatcher dispatcher{states};
    shell::Services* services = nullptr;
};

} // namespace

void init_crypto() {
    // OpenSSL 3 keeps one default provider per process; a second call is a no-op.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int run(ExtraStates extra) {
    shell::prepare_environment();
    init_crypto();
    install_log();
    auto* app = new Application(); // never freed: the process exits without teardown
    register_commands(app->dispatcher);
    shell::Hooks hooks;
    hooks.setup = [app, extra = std::move(extra)](shell::Services& services) -> Result<void> {
        app->services = &services;
        TRY(setup_app(app->states, services, DataDirEnv::from_process()));
        if (extra) TRY(extra(app->states));
        // The MCP server follows its saved settings from a task of its own.
        mcp::start_at_startup(app->states, services);
        return ok();
    };
    hooks.invoke = [app](const std::string& cmd, std::string args, shell::Reply reply) {
        if (!app->dispatcher.handle_invoke(*app->services, cmd, std::move(args), reply))
            reply.err(json::quote("command " + cmd + " not found"));
    };
    return shell::run(std::move(hooks));
}

} // namespace qarn::app
