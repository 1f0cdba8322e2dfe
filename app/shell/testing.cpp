// Test builds only (QARN_TEST_BUILD): automation, scripted dialogs and the
// channel blast used by the window tests and the benchmark.
#include "shell/testing.hpp"

#include "shell/shell_app.hpp"

#include "json/read.hpp"
#include "json/value.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qarn::shell {

// Arguments in /proc/self/cmdline are separated by NUL bytes, hence the '\0' delimiter. The whole
// argument must match, so "--automation=1" does not count. The result is computed on the first
// call and kept; if the file cannot be opened the answer is false.
bool automation_requested() {
    static const bool requested = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0'))
            if (arg == "--automation") return true;
        return false;
    }();
    return requested;
}

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Shell*>(self)->view(); // the one window is the one browsing context
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAppId);
    webkit_application_info_set_version(info, 0, 2, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace

void enable_automation(WebKitWebContext* context, Shell& shell) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The handler gets the raw address of shell and passes it on to each session's
    // "create-web-view" handler, so shell must outlive both.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

std::optional<std::string> scripted_dialog(std::string_view dialog, const std::string& args) {
    static std::mutex mutex;
    // Answers consumed so far, shared by all dialogs of the process. The file is read again from
    // its start on each call: with used at 2, the loop reads three lines and keeps the third.
    // Running out does not advance the count, so a line appended later is still served.
    static std::size_t used = 0;
    const char* file = std::getenv("QARN_TEST_DIALOGS");
    if (!file || !*file) return std::nullopt;
    std::lock_guard lock(mutex);
    // args is written unquoted, so it must already be JSON. The temporary stream closes at the end
    // of the statement, so the record is written out before the dialog is answered.
    std::ofstream(std::string(file) + ".log", std::ios::app)
        << "{\"dialog\":\"" << dialog << "\",\"args\":" << args << "}\n";
    if (dialog == "message" || dialog == "openUrl") return std::string("null");
    std::ifstream in(file);
    std::string line;
    for (std::size_t i = 0; i <= used; ++i)
        if (!std::getline(in, line)) return std::string(dialog == "ask" ? "false" : "null");
    ++used;
    line = trimmed(line);
    return line.empty() ? std::string("null") : line;
}

namespace {

// Sends count messages of size bytes on a worker thread; byte i of message
// k is (k * 7 + i) & 0xff, so the page can check every byte. Answers the
// number of messages the channel accepted.
Result<void> channel_blast(Shell& shell, const std::string& raw, Reply& reply) {
    json::Value v = TRY(json::parse(raw));
    json::ObjectReader a = TRY(json::ObjectReader::open(v, "the arguments object"));
    std::string ref = TRY(json::read_string(*TRY(a.require("channel"))));
    std::uint32_t count = TRY(json::read_u32(*TRY(a.require("count"))));
    std::uint32_t size = TRY(json::read_u32(*TRY(a.require("size"))));
    ChannelPtr channel = shell.channel(ref);
    if (!channel) {
        reply.err(json_text("no channel " + ref));
        return qarn::ok();
    }
    // The worker outlives this call, so it holds its own copies of channel and reply and must not
    // capture shell or raw.
    std::thread([channel, count, size, reply]() {
        std::vector<std::uint8_t> bytes(size);
        std::uint32_t sent = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            // For k = 40 and i = 3 the sum is 283, which is stored as 27.
            for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((k * 7 + i) & 0xff);
            if (channel->send_bytes(bytes)) ++sent;
        }
        reply.ok(std::to_string(sent));
    }).detach();
    return qarn::ok();
}

} // namespace

bool serve_test_builtin(Shell& shell, const std::string& cmd, const std::string& args, Reply& reply) {
    if (cmd != "shell:test.channelBlast") return false;
    Result<void> done = channel_blast(shell, args, reply);
    // An error here means channel_blast has not replied yet. An unknown channel is answered inside
    // it and returned as ok, so the call gets one reply.
    if (!done) reply.err(json_text("invalid args for command " + cmd + ": " + done.error().display()));
    return true;
}

} // namespace qarn::shell
