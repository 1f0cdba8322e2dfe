// Stand-in for the window in builds without the GTK shell: runs the set-up
// hook against a shell that serves nothing, reports its outcome and stops.
#include "shell/shell.hpp"

#include <cstdio>

namespace qarn::shell {
namespace {

class NoWindow : public Services {
public:
    void emit(const std::string&, std::string) override {}
    ChannelPtr channel(std::string_view) override { return nullptr; }
    void post(std::function<void()> fn) override { fn(); }
    Result<void> open_folder(const std::filesystem::path&) override {
        return AnyError::text("no desktop opener in this build");
    }
    std::string version() const override { return "0.2.2"; }
};

} // namespace

void prepare_environment() {}

int run(Hooks hooks) {
    NoWindow services;
    auto done = hooks.setup(services);
    if (!done) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     done.error().display().c_str());
        return 1;
    }
    std::fputs("qarn-app: built without the window shell\n", stderr);
    return 1;
}

} // namespace qarn::shell
