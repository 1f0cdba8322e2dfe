// The "shell:" builtins of the page: dialogs, clipboard, version, folders,
// the one web address the page may open, and channel acknowledgements.
#include "shell/dialogs.hpp"
#include "shell/shell_app.hpp"
#include "shell/testing.hpp"

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace qarn::shell {
namespace {

using json::ObjectReader;

// A missing key or a failed string read returns its error to the caller through TRY. Handlers read
// their arguments before they touch the reply, so serve_builtin can still answer with that error.
Result<std::string> text_arg(const ObjectReader& args, const char* key) {
    const json::Value* v = TRY(args.require(key));
    return json::read_string(*v);
}

// An absent key and an explicit null both give the empty string, so callers cannot tell them from
// "". Any other value goes through read_string, whose error is passed on.
Result<std::string> optional_text(const ObjectReader& args, const char* key) {
    const json::Value* v = args.get(key);
    if (!v || v->is_null()) return std::string();
    return json::read_string(*v);
}

Result<bool> optional_bool(const ObjectReader& args, const char* key) {
    const json::Value* v = args.get(key);
    if (!v || v->is_null()) return false;
    return json::read_bool(*v);
}

// An absent or null list gives no filters, while a list of another type is an error. One bad entry
// fails the whole call, so a dialog is never shown with only part of its filters.
Result<std::vector<FileFilter>> filters_arg(const ObjectReader& args) {
    std::vector<FileFilter> out;
    const json::Value* list = args.get("filters");
    if (!list || list->is_null()) return out;
    if (!list->is_array()) return json::invalid_type(*list, "a sequence");
    for (const auto& item : list->items()) {
        ObjectReader f = TRY(ObjectReader::open(item, "struct DialogFilter"));
        // The name is required, and so is the extensions array below, though that array may be
        // empty.
        FileFilter filter{TRY(text_arg(f, "name")), {}};
        const json::Value* exts = TRY(f.require("extensions"));
        if (!exts->is_array()) return json::invalid_type(*exts, "a sequence");
        for (const auto& e : exts->items()) filter.extensions.push_back(TRY(json::read_string(e)));
        out.push_back(std::move(filter));
    }
    return out;
}

// read_variant gives the position of the matched name, which is cast straight to the enum. The
// list must therefore keep the order of MessageKind: "error" is at position 2, and
// MessageKind::Error has the value 2. Absent or null means Info.
Result<MessageKind> kind_arg(const ObjectReader& args) {
    const json::Value* v = args.get("kind");
    if (!v || v->is_null()) return MessageKind::Info;
    std::size_t i = TRY(json::read_variant(*v, {"info", "warning", "error"}));
    return static_cast<MessageKind>(i);
}

// The shape of the answer follows the request, not the number of paths. With many set, one path
// "/a" gives ["/a"]; without it, the same path gives "/a". No path gives null in both cases.
std::string paths_json(const std::vector<std::string>& paths, bool many) {
    if (paths.empty()) return "null";
    if (!many) return json_text(paths.front());
    json::Json list = json::Json::array();
    for (const auto& p : paths) list.push_back(p);
    return json::dump_compact(list);
}

// The page is answered as soon as the dialog has been requested, not when the user closes it. The
// arguments are checked before scripted_dialog is asked, so a bad call fails the same way with or
// without a script.
Result<void> dialog_message(Shell& shell, const ObjectReader& a, const std::string& raw, Reply& reply) {
    std::string title = TRY(optional_text(a, "title"));
    std::string message = TRY(text_arg(a, "message"));
    MessageKind kind = TRY(kind_arg(a));
    if (!scripted_dialog("message", raw)) show_message(shell.window(), title, message, kind);
    reply.ok("null");
    return qarn::ok();
}

Result<void> dialog_ask(Shell& shell, const ObjectReader& a, const std::string& raw, Reply& reply) {
    std::string title = TRY(optional_text(a, "title"));
    std::string message = TRY(text_arg(a, "message"));
    std::string ok_label = TRY(optional_text(a, "okLabel"));
    std::string cancel_label = TRY(optional_text(a, "cancelLabel"));
    if (auto scripted = scripted_dialog("ask", raw)) {
        // Any scripted text other than exactly "true" counts as a refusal.
        reply.ok(*scripted == "true" ? "true" : "false");
        return qarn::ok();
    }
    // The callback holds its own copy of the reply, because the answer comes after this function
    // and serve_builtin have returned and the referenced one is gone.
    ask(shell.window(), title, message, ok_label, cancel_label,
        [reply](bool chosen) { reply.ok(chosen ? "true" : "false"); });
    return qarn::ok();
}

// For a save, "directory" and "multiple" are not read, so multiple keeps its default of false and
// the answer is a single path or null.
Result<void> dialog_file(Shell& shell, const ObjectReader& a, const std::string& raw, Reply& reply, bool save) {
    FileRequest request;
    request.title = TRY(optional_text(a, "title"));
    request.default_path = TRY(optional_text(a, "defaultPath"));
    request.filters = TRY(filters_arg(a));
    if (save) {
        request.mode = FileMode::Save;
    } else {
        request.mode = TRY(optional_bool(a, "directory")) ? FileMode::OpenFolder : FileMode::Open;
        request.multiple = TRY(optional_bool(a, "multiple"));
    }
    if (auto scripted = scripted_dialog(save ? "save" : "open", raw)) {
        // The scripted text goes out unchanged, so it must already be JSON in the shape paths_json
        // would give.
        reply.ok(*scripted);
        return qarn::ok();
    }
    bool many = request.multiple;
    choose_files(shell.window(), request,
                 [reply, many](std::vector<std::string> paths) { reply.ok(paths_json(paths, many)); });
    return qarn::ok();
}

// GTK delivers the text later through the callback, so the reply is copied to the heap and passed
// as the user data.
Result<void> clipboard_read(Reply& reply) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            // Takes ownership of that copy, so it is freed once the answer is sent. GTK passes a
            // null text when the clipboard holds none, and the page then gets null rather than an
            // empty string.
            std::unique_ptr<Reply> r(static_cast<Reply*>(data));
            r->ok(text ? json_text(text) : "null");
        },
        new Reply(reply));
    return qarn::ok();
}

Result<void> clipboard_write(const ObjectReader& a, Reply& reply) {
    std::string text = TRY(text_arg(a, "text"));
    // GTK copies the text, so the local string may go when this function returns. The length is in
    // bytes, not characters.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    // Asks the clipboard manager, where there is one, to keep the text after the program exits.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    reply.ok("null");
    return qarn::ok();
}

// The product's download page: the only address the page can have opened in
// the browser. The page passes the address and the whole text must equal
// this one, so nothing shown in the page can steer the desktop's URI
// handler to another site, scheme or file.
constexpr std::string_view kDownloadPage = "https://www.qarnvale.com/downloads/qarnview/";

// Refusals and launch failures are answered here and still return ok. Returning an error instead
// would make serve_builtin report them as invalid arguments.
Result<void> open_url(Shell& shell, const ObjectReader& a, const std::string& raw, Reply& reply) {
    std::string url = TRY(text_arg(a, "url"));
    // This comes before the scripted answer, so a script cannot make another address succeed.
    if (url != kDownloadPage) {
        reply.err(json_text("shell:opener.openUrl opens only the download page"));
        return qarn::ok();
    }
    if (scripted_dialog("openUrl", raw)) {
        reply.ok("null");
        return qarn::ok();
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(shell.window(), url.c_str(), GDK_CURRENT_TIME, &error)) {
        // The message is copied before the GError that owns it is freed.
        std::string text = error ? error->message : "no handler for the address";
        if (error) g_error_free(error);
        reply.err(json_text(text));
        return qarn::ok();
    }
    reply.ok("null");
    return qarn::ok();
}

// The page's acknowledgement of output it has consumed from a channel. The
// answer comes at once; a channel of another page, or one nobody watches,
// takes it without effect.
Result<void> channel_ack(Shell& shell, const ObjectReader& a, Reply& reply) {
    std::string ref = TRY(text_arg(a, "channel"));
    const json::Value* bytes = TRY(a.require("bytes"));
    Acknowledgement ack{TRY(json::read_u64(*bytes)), 0};
    // An absent window leaves the count at 0. Unlike in the optional readers above, a null is not
    // treated as absent but handed to read_u64.
    if (const json::Value* window = a.get("window")) ack.window = TRY(json::read_u64(*window));
    shell.acknowledge(ref, ack);
    reply.ok("null");
    return qarn::ok();
}

// The page closed a channel: whoever watches it learns that nobody listens.
Result<void> channel_close(Shell& shell, const ObjectReader& a, Reply& reply) {
    std::string ref = TRY(text_arg(a, "channel"));
    // The result is ignored, so closing an unknown or already closed channel is also answered with
    // null.
    shell.close_channel(ref);
    reply.ok("null");
    return qarn::ok();
}

// GLib returns null when no download folder is configured. The fallback is then built from the
// home folder: /home/u gives /home/u/Downloads, without checking that it exists.
std::string download_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir) return dir;
    return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

// Returning an error means that no answer has been given and serve_builtin must give one.
// Returning ok means that the reply was used or that a pending callback holds a copy. A new branch
// must keep to this, or the page gets two answers or none.
Result<void> dispatch(Shell& shell, const std::string& cmd, const std::string& raw, Reply& reply) {
    // Parsing comes before the command is matched, so even commands that take no arguments need a
    // valid JSON object.
    json::Value parsed = TRY(json::parse(raw));
    ObjectReader a = TRY(ObjectReader::open(parsed, "the arguments object"));
    if (cmd == "shell:dialog.message") return dialog_message(shell, a, raw, reply);
    if (cmd == "shell:dialog.ask") return dialog_ask(shell, a, raw, reply);
    if (cmd == "shell:dialog.open") return dialog_file(shell, a, raw, reply, false);
    if (cmd == "shell:dialog.save") return dialog_file(shell, a, raw, reply, true);
    if (cmd == "shell:clipboard.readText") return clipboard_read(reply);
    if (cmd == "shell:clipboard.writeText") return clipboard_write(a, reply);
    if (cmd == "shell:opener.openUrl") return open_url(shell, a, raw, reply);
    if (cmd == "shell:channel.ack") return channel_ack(shell, a, reply);
    if (cmd == "shell:channel.close") return channel_close(shell, a, reply);
    if (cmd == "shell:app.version") {
        reply.ok(json_text(shell.version()));
        return qarn::ok();
    }
    if (cmd == "shell:path.download") {
        reply.ok(json_text(download_dir()));
        return qarn::ok();
    }
    // Asked after the names above, so a test builtin cannot replace one of them.
    if (serve_test_builtin(shell, cmd, raw, reply)) return qarn::ok();
    reply.err(json_text("command " + cmd + " not found"));
    return qarn::ok();
}

} // namespace

// The reply is taken by value and lent to dispatch by reference, so it lives only for this call. A
// handler that answers later has to copy it.
void serve_builtin(Shell& shell, const std::string& cmd, const std::string& args, Reply reply) {
    Result<void> done = dispatch(shell, cmd, args, reply);
    if (!done) reply.err(json_text("invalid args for command " + cmd + ": " + done.error().display()));
}

} // namespace qarn::shell
