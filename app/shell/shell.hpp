// The contract between the webview shell (GTK 3 + WebKitGTK, in app/shell)
// and the application layer (qarn_app_lib). This header has no GTK in it:
// the dispatcher and the commands only see these interfaces, and tests
// implement them with fakes.
#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qarn::shell {

// A per-call channel created by the page and passed inside command
// arguments. Thread-safe; messages reach the page's handler in send order.
// One acknowledgement of the page: `count` more units consumed; `window`,
// when not 0, the units the page consumes in about a quarter of a second, as
// it measured them (see runtime::OutputGate::set_window).
struct Acknowledgement {
    std::uint64_t count = 0;
    std::uint64_t window = 0;
};

class Channel {
public:
    virtual ~Channel() = default;
    // Binary message: arrives in the page as a Uint8Array. False once the page
    // that created the channel has reloaded, navigated away or closed (and
    // from then on always false).
    virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
    // JSON message: arrives in the page as a parsed value. Same failure rule.
    virtual bool send_json(std::string json_text) = 0;
    // The page's acknowledgements of what it has consumed of this channel's
    // messages (the page's Channel.ack; see BRIDGE.md): fn runs on the GUI
    // thread with each acknowledgement while this object lives and its
    // page is current, and must be short. Replaces an earlier fn. Channels
    // that carry no flow-controlled output keep the default, which drops them.
    virtual void on_acknowledged(std::function<void(const Acknowledgement&)> fn) { (void)fn; }
    // The page closed the channel (its Channel.close): it listens no more,
    // as after a reload. fn runs once, on the GUI thread, while this object
    // lives and its page is current; it must be short. Replaces an earlier fn.
    virtual void on_closed(std::function<void()> fn) { (void)fn; }
};
using ChannelPtr = std::shared_ptr<Channel>;

// The page-side text of a channel argument is "__qarn_channel__:<id>".
inline constexpr std::string_view kChannelPrefix = "__qarn_channel__:";

// The answer to one invoke. Call exactly one of ok/err, from any thread;
// the shell delivers it on the GUI thread. ok takes the JSON text of the
// result ("null" for none); err takes the JSON text of the rejection value:
// a CmdError object {"parts":[...]} or a JSON string for plain-text refusals.
class Reply {
public:
    using Fn = std::function<void(bool ok, std::string json_text)>;
    explicit Reply(Fn fn) : m_fn(std::make_shared<Fn>(std::move(fn))) {}
    void ok(std::string json_text) const { (*m_fn)(true, std::move(json_text)); }
    void err(std::string json_text) const { (*m_fn)(false, std::move(json_text)); }

private:
    std::shared_ptr<Fn> m_fn;
};

// What the application layer may ask of the shell.
class Services {
public:
    virtual ~Services() = default;
    // Application-wide event to the page; any thread; dropped when the page
    // has no listener for it.
    virtual void emit(const std::string& name, std::string payload_json) = 0;
    // Resolves a channel argument (the text after JSON decoding, prefix
    // included). Null when the text is no channel of the current page.
    virtual ChannelPtr channel(std::string_view ref) = 0;
    // Runs fn on the GUI thread, after what is queued there already.
    virtual void post(std::function<void()> fn) = 0;
    // Opens a local folder with the desktop's default handler (file:// URI).
    virtual Result<void> open_folder(const std::filesystem::path& dir) = 0;
    // The application's version text, e.g. "0.1.0".
    virtual std::string version() const = 0;
};

struct Hooks {
    // Runs once on the GUI thread after the main window exists and before any
    // command is served. A failure stops the application with
    // "Failed to setup app: error encountered during setup hook: <text>".
    std::function<Result<void>(Services&)> setup;
    // Every page invoke, on the GUI thread, in page order, with the raw
    // argument text. Names starting with "shell:" never reach it.
    std::function<void(const std::string& cmd, std::string args_json, Reply reply)> invoke;
};

// Creates the window "main", shows the embedded front end, runs the set-up
// hook and the GTK main loop. Closing the window exits the process with
// status 0 at once. Returns only on a failure to start, with the exit status.
// Sets what the web processes must inherit from this process's environment.
// Call first in main, before any thread starts (setenv is not thread-safe).
void prepare_environment();

int run(Hooks hooks);

} // namespace qarn::shell
