// Test host for the window suite: the real shell with a tiny back end.
//   echo        answers its arguments unchanged
//   raw         answers the raw argument text as a JSON string
//   seq         answers {"n": calls so far, "i": its argument i}
//   later       answers its arguments from another thread after `ms`
//   fail        rejects with a CmdError object
//   emit        emits event `name` with `payload`
//   hold        keeps the channel `onEvent`; send_held sends 3 bytes on it
//   watch_acks  sums the page's acknowledgements of the held channel;
//               acked answers {"bytes", "calls", "gui": all on the GUI thread}
//   watch_close counts the page's closes of the held channel; closes
//               answers {"calls", "gui": all on the GUI thread}
//   json_to     sends `value` as one JSON message on channel `onEvent`
//   setup_ran   whether the set-up hook ran on the GUI thread before now
//   drop        never answers (the shell then rejects the call)
//   open_folder opens `dir` with the desktop's default handler
// QARN_HOST_SETUP_FAIL=<path> makes the set-up hook fail like a damaged file;
// QARN_HOST_TRACE=1 prints "invoke <name>" on stdout for every call.
#include "shell/shell.hpp"

#include "json/value.hpp"
#include "json/write.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace qarn;

namespace {

shell::Services* g_services = nullptr;
bool g_setup_ran = false;
std::uint64_t g_calls = 0;
std::mutex g_held_mutex;
shell::ChannelPtr g_held;
std::thread::id g_gui_thread;
std::uint64_t g_acked = 0, g_ack_calls = 0, g_windows = 0; // GUI thread only; g_windows: the windows named, summed
bool g_acks_on_gui = true;
std::uint64_t g_closes = 0; // GUI thread only
bool g_closes_on_gui = true;

std::string member(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    if (!v) return "null";
    return v->is_string() ? v->str() : v->dump();
}

void invoke(const std::string& cmd, std::string args_json, shell::Reply reply) {
    static const bool trace = std::getenv("QARN_HOST_TRACE") != nullptr;
    if (trace) std::printf("invoke %s\n", cmd.c_str()), std::fflush(stdout);
    g_gui_thread = std::this_thread::get_id(); // invokes are served on the GUI thread
    if (cmd == "raw") return reply.ok(json::quote(args_json)); // before the reader refuses anything
    auto parsed = json::parse(args_json);
    if (!parsed) return reply.err("\"invalid args: " + parsed.error().display() + "\"");
    const json::Value& args = *parsed;
    if (cmd == "echo") return reply.ok(args_json);
    if (cmd == "seq") return reply.ok("{\"n\":" + std::to_string(g_calls++) + ",\"i\":" + member(args, "i") + "}");
    if (cmd == "json_to") {
        shell::ChannelPtr channel = g_services->channel(member(args, "onEvent"));
        const json::Value* value = args.find("value");
        return reply.ok(channel && value && channel->send_json(value->dump()) ? "true" : "false");
    }
    if (cmd == "fail") return reply.err(R"({"parts":[{"text":"failed on purpose"}]})");
    if (cmd == "drop") return;
    if (cmd == "open_folder") {
        Result<void> opened = g_services->open_folder(member(args, "dir"));
        return reply.ok(opened ? "null" : json::quote(opened.error().display()));
    }
    if (cmd == "setup_ran") return reply.ok(g_setup_ran ? "true" : "false");
    if (cmd == "later") {
        int ms = std::atoi(member(args, "ms").c_str());
        std::thread([reply, ms, args_json]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply.ok(args_json);
        }).detach();
        return;
    }
    if (cmd == "emit") {
        const json::Value* payload = args.find("payload");
        g_services->emit(member(args, "name"), payload ? payload->dump() : "null");
        return reply.ok("null");
    }
    if (cmd == "hold") {
        std::lock_guard lock(g_held_mutex);
        g_held = g_services->channel(member(args, "onEvent"));
        return reply.ok(g_held ? "true" : "false");
    }
    if (cmd == "send_held") {
        std::lock_guard lock(g_held_mutex);
        const std::uint8_t bytes[] = {1, 2, 3};
        return reply.ok(g_held && g_held->send_bytes(bytes) ? "true" : "false");
    }
    if (cmd == "watch_acks") {
        std::lock_guard lock(g_held_mutex);
        if (!g_held) return reply.ok("false");
        g_held->on_acknowledged([](const qarn::shell::Acknowledgement& ack) {
            g_acks_on_gui = g_acks_on_gui && std::this_thread::get_id() == g_gui_thread;
            g_acked += ack.count;
            g_windows += ack.window;
            ++g_ack_calls;
        });
        return reply.ok("true");
    }
    if (cmd == "watch_close") {
        std::lock_guard lock(g_held_mutex);
        if (!g_held) return reply.ok("false");
        g_held->on_closed([] {
            g_closes_on_gui = g_closes_on_gui && std::this_thread::get_id() == g_gui_thread;
            ++g_closes;
        });
        return reply.ok("true");
    }
    if (cmd == "closes")
        return reply.ok("{\"calls\":" + std::to_string(g_closes) + ",\"gui\":" + (g_closes_on_gui ? "true" : "false") +
                        "}");
    if (cmd == "acked")
        return reply.ok("{\"bytes\":" + std::to_string(g_acked) + ",\"calls\":" + std::to_string(g_ack_calls) + ",\"windows\":" + std::to_string(g_windows) +
                        ",\"gui\":" + (g_acks_on_gui ? "true" : "false") + "}");
    reply.err("\"command " + cmd + " not found\"");
}

} // namespace

int main() {
    shell::Hooks hooks;
    hooks.setup = [](shell::Services& services) -> Result<void> {
        g_services = &services;
        if (const char* path = std::getenv("QARN_HOST_SETUP_FAIL"))
            return UserError("file.parse").with("path", path);
        g_setup_ran = true;
        return qarn::ok();
    };
    hooks.invoke = invoke;
    return shell::run(std::move(hooks));
}
