// The shell's own state: one window, one web view, the page generation and
// the channels of the current page. Internal to app/shell.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qarn::shell {

inline constexpr const char* kAppId = "com.qarnvale.app";
inline constexpr const char* kOrigin = "qarn://app/";

class Shell final : public Services {
public:
    explicit Shell(Hooks hooks) : m_hooks(std::move(hooks)) {}

    // Services; every one may be called from any thread.
    void emit(const std::string& name, std::string payload_json) override;
    ChannelPtr channel(std::string_view ref) override;
    void post(std::function<void()> fn) override;
    Result<void> open_folder(const std::filesystem::path& dir) override;
    std::string version() const override;

    // Builds and shows the window and runs the main loop; once the window is
    // on screen, start_page follows. Returns only on a failure to start.
    int run();
    // Runs the set-up hook, then loads the page; once only (GUI thread).
    void start_page();

    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }

    // The page generation: bumped each time a document replaces the page
    // (GUI thread); readable from any thread. 0 until the first page.
    std::uint64_t generation() const { return m_generation.load(); }
    void page_replaced();
    // Delivers msg to the page's web-process extension when the page is
    // still generation gen, else drops it. GUI thread; takes msg's floating ref.
    void send_to_page(std::uint64_t gen, WebKitUserMessage* msg);

    // One invoke from the page, raw text "<cmd>\n<args>" (GUI thread).
    void serve(const std::string& text, Reply reply);

    // Acknowledgement receivers of the current page's channels, one per
    // channel id (any thread). watch() answers a token for forget(), which
    // removes the receiver only while it is still that token's; a receiver
    // of an earlier page generation is not kept.
    std::uint64_t watch_acks(std::uint64_t generation, std::uint64_t id, std::function<void(const Acknowledgement&)> fn);
    void forget_acks(std::uint64_t id, std::uint64_t token);
    // Hands the page's acknowledgement to channel `ref`'s receiver; false
    // when the text names no channel of the current page. GUI thread.
    bool acknowledge(std::string_view ref, const Acknowledgement& ack);
    // The same for the page's close of a channel: the receiver runs once and
    // is forgotten, and the channel is no longer resolved (close_channel: GUI
    // thread). A channel already closed, or of an earlier page, runs the
    // receiver at once, on the calling thread, and answers 0.
    std::uint64_t watch_close(std::uint64_t generation, std::uint64_t id, std::function<void()> fn);
    void forget_close(std::uint64_t id, std::uint64_t token);
    bool close_channel(std::string_view ref);

private:
    WebKitWebContext* make_context();
    WebKitWebView* make_view(WebKitWebContext* context);
    void note_channels(std::string_view args);

    Hooks m_hooks;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_page_started = false;
    std::atomic<std::uint64_t> m_generation{0};
    std::mutex m_channels_mutex;
    std::set<std::uint64_t> m_channel_ids; // ids the current page passed in invokes
    struct AckReceiver {
        std::uint64_t token;
        std::function<void(const Acknowledgement&)> fn;
    };
    std::map<std::uint64_t, AckReceiver> m_acks; // by channel id, current page only
    struct CloseReceiver {
        std::uint64_t token;
        std::function<void()> fn;
    };
    std::map<std::uint64_t, CloseReceiver> m_closes; // by channel id, current page only
    std::uint64_t m_next_token = 1;
};

// The shell's builtins ("shell:" names). GUI thread; answers through reply.
void serve_builtin(Shell& shell, const std::string& cmd, const std::string& args, Reply reply);

// The page-side reply of one script message, wrapped as a contract Reply:
// answerable once from any thread; a Reply dropped unanswered rejects.
// context is the one the message's value came in (the answer's value is made
// in WebKit's current context, see ipc.cpp); view is the page's.
Reply page_reply(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context);

// A JSON string literal, for plain-text rejections.
std::string json_text(std::string_view text);

} // namespace qarn::shell
