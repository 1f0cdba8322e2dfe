// Invokes from the page: script messages with a reply, served in page order.
#include "shell/gui_thread.hpp"
#include "shell/shell_app.hpp"

#include "json/write.hpp"

#include <atomic>
#include <memory>

namespace qarn::shell {

std::string json_text(std::string_view text) { return json::quote(text); }

namespace {

// One pending promise of the page. The WebKit objects are only touched on
// the GUI thread; the answer may come from any thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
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
        WebKitScriptMessageReply* reply = m_reply;
        JSCContext* context = m_context;
        post_gui([reply, context, text = tag + json]() {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_answered{false};
};

} // namespace

Reply page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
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
