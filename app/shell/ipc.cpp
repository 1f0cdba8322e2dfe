// Invokes from the page: script messages with a reply, served in page order.
#include "shell/gui_thread.hpp"
#include "shell/shell_app.hpp"

#include "json/write.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace qarn::shell {

std::string json_text(std::string_view text) { return json::quote(text); }

namespace {

// The JavaScript context of answers. WebKit reads an answer's value through
// the context it currently keeps for script messages, whatever context the
// value was made in, so the value must be made in that very context. WebKit
// keeps one such context for the process, drops it after about ten seconds
// in which it did not use it, and makes a new one on the next use. A value
// made in any other context (an older one kept alive, one of our own) is read
// across two JavaScript machines, which corrupts their heaps and crashes the
// process later.
//
// So the context of the newest message is kept only while WebKit surely
// still has it: until kKeepUs after WebKit last used it (a message came in or
// an answer went out), well inside WebKit's limit. An answer given later
// first has the page evaluate a constant in a world of its own: the result
// comes in WebKit's current context, and the answers waiting are made there.
// GUI thread only.
constexpr gint64 kKeepUs = 4 * G_USEC_PER_SEC;
constexpr const char* kProbeWorld = "qarn-answers";

struct AnswerContext {
    JSCContext* context = nullptr; // WebKit's current one, or null
    gint64 last_use = 0;           // g_get_monotonic_time() of WebKit's last known use
    guint drop_timer = 0;
    bool probing = false;
    std::vector<std::pair<WebKitScriptMessageReply*, std::string>> waiting;
};

AnswerContext& answers() {
    static auto* state = new AnswerContext; // never destroyed: used until _exit
    return *state;
}

gboolean drop_context_when_stale(gpointer) {
    AnswerContext& s = answers();
    if (s.context && g_get_monotonic_time() - s.last_use < kKeepUs) return G_SOURCE_CONTINUE;
    if (s.context) g_object_unref(s.context);
    s.context = nullptr;
    s.drop_timer = 0;
    return G_SOURCE_REMOVE;
}

void note_context(JSCContext* context) {
    AnswerContext& s = answers();
    g_object_ref(context);
    if (s.context) g_object_unref(s.context);
    s.context = context;
    s.last_use = g_get_monotonic_time();
    if (!s.drop_timer) s.drop_timer = g_timeout_add(500, drop_context_when_stale, nullptr);
}

// Sends text as the answer's value; the context must be WebKit's current one.
void return_in(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    answers().last_use = g_get_monotonic_time(); // sending it was a use
}

void on_probe_done(GObject* view, GAsyncResult* result, gpointer) {
    AnswerContext& s = answers();
    s.probing = false;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    if (value) {
        note_context(jsc_value_get_context(value));
        g_object_unref(value);
        for (auto& [reply, text] : waiting) return_in(s.context, reply, text);
        return;
    }
    // The page runs no script now (it is being replaced): nothing can take
    // a value; the calls fail without touching JavaScript.
    for (auto& [reply, text] : waiting) {
        webkit_script_message_reply_return_error_message(reply, error ? error->message : "the page is gone");
        webkit_script_message_reply_unref(reply);
    }
    if (error) g_error_free(error);
}

// Takes the reference on reply.
void return_text(WebKitWebView* view, WebKitScriptMessageReply* reply, std::string text) {
    AnswerContext& s = answers();
    if (s.context && g_get_monotonic_time() - s.last_use < kKeepUs) return return_in(s.context, reply, text);
    s.waiting.emplace_back(reply, std::move(text));
    if (s.probing) return;
    s.probing = true;
    webkit_web_view_evaluate_javascript(view, "0", -1, kProbeWorld, nullptr, nullptr, on_probe_done, nullptr);
}

// One pending promise of the page. The WebKit objects are only touched on
// the GUI thread; the answer may come from any thread.
class PendingReply {
public:
    PendingReply(WebKitWebView* view, WebKitScriptMessageReply* reply)
        : m_view(view), m_reply(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        if (!m_answered.exchange(true)) deliver('0', json_text("the command was dropped without an answer"));
    }

    void answer(bool ok, std::string json) {
        if (m_answered.exchange(true)) return; // one answer per call
        deliver(ok ? '1' : '0', std::move(json));
    }

private:
    void deliver(char tag, std::string json) {
        WebKitWebView* view = m_view;
        WebKitScriptMessageReply* reply = m_reply;
        post_gui([view, reply, text = tag + json]() mutable { return_text(view, reply, std::move(text)); });
    }

    WebKitWebView* m_view; // lives until _exit
    WebKitScriptMessageReply* m_reply;
    std::atomic<bool> m_answered{false};
};

} // namespace

Reply page_reply(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCContext* context) {
    note_context(context); // WebKit has just used it to hand over the message
    auto pending = std::make_shared<PendingReply>(view, reply);
    return Reply([pending](bool ok, std::string json) { pending->answer(ok, std::move(json)); });
}

void Shell::serve(const std::string& text, Reply reply) {
    std::size_t newline = text.find('\n');
    std::string cmd = text.substr(0, newline);
    std::string args = newline == std::string::npos ? "{}" : text.substr(newline + 1);
    note_channels(args);
    if (cmd.starts_with("shell:")) return serve_builtin(*this, cmd, args, std::move(reply));
    if (!m_hooks.invoke) return reply.err(json_text("command " + cmd + " not found"));
    m_hooks.invoke(cmd, std::move(args), std::move(reply));
}

} // namespace qarn::shell
