/*
 * Builds the GTK dialogs and hands the user's answer to a callback, without blocking the caller in
 * a nested main loop. Each public function creates a dialog, connects its "response" signal, shows
 * it and returns. Where an answer is wanted, the callback travels in a heap box owned by the
 * signal connection. The response handler takes the callback out of the box, lets go of the dialog
 * and only then calls it, so the callback may open another dialog.
 */
#include "shell/dialogs.hpp"

#include <filesystem>
#include <memory>

namespace qarn::shell {
namespace {

// Signal data is a plain pointer, so the callable is boxed to get through it. The closure notify
// given at connect time deletes the box, even if no response ever comes.
template <class Fn>
struct Callback {
    Fn fn;
};

// Info leaves the switch and shares the final return with values outside the enum.
GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

// With a title, the title is the main text and the message goes below it. Without one, the message
// itself becomes the main text. Both pass through "%s", so a text such as "50% done" is not read
// as a format.
GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                          GtkMessageType type, GtkButtonsType buttons) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", title.empty() ? message.c_str() : title.c_str());
    if (!title.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

// For "png" the patterns are *.png and *.PNG; a mixed spelling such as "Png" gives *.Png and
// *.PNG, but not *.png.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // GTK patterns are case-sensitive; offer both common spellings.
            gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gchar* upper = g_ascii_strup(ext.c_str(), -1);
            gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
            g_free(upper);
        }
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating ref
    }
}

// An existing folder is opened in every mode. Otherwise a save to /tmp/a.txt starts in /tmp with
// the name a.txt filled in, and the file need not exist. A bare a.txt sets only the name.
void apply_default_path(GtkFileChooser* chooser, const FileRequest& request) {
    if (request.default_path.empty()) return;
    std::filesystem::path path(request.default_path);
    // With an error code, a path that cannot be examined counts as not a folder instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (request.mode == FileMode::Save) {
        if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        return;
    }
    gtk_file_chooser_set_filename(chooser, path.c_str());
}

} // namespace

void show_message(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind) {
    GtkWidget* dialog = message_dialog(parent, title, message, message_type(kind), GTK_BUTTONS_OK);
    // The handler is the destroy call itself, so any response closes the dialog, including the
    // window's close button.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

void ask(GtkWindow* parent, const std::string& title, const std::string& message, const std::string& ok_label,
         const std::string& cancel_label, std::function<void(bool)> done) {
    GtkWidget* dialog = message_dialog(parent, title, message, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.empty() ? "Cancel" : cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.empty() ? "OK" : ok_label.c_str(), GTK_RESPONSE_OK);
    // Makes Enter choose OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    using Done = Callback<std::function<void(bool)>>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // Moved out first, so that the call below does not depend on how long the box outlives
            // the dialog.
            auto fn = std::move(static_cast<Done*>(data)->fn);
            gtk_widget_destroy(GTK_WIDGET(d)); // frees data through the closure notify
            if (fn) fn(response == GTK_RESPONSE_OK);
        }),
        new Done{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void choose_files(GtkWindow* parent, const FileRequest& request, std::function<void(std::vector<std::string>)> done) {
    GtkFileChooserAction action = request.mode == FileMode::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.mode == FileMode::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The native chooser is not a widget and no parent container owns it. The reference created
    // here is held until the response handler drops it.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title.c_str(), parent, action, request.mode == FileMode::Save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // GTK does not allow multiple selection in save mode, so the flag is masked there.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.mode != FileMode::Save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, request.filters);
    apply_default_path(chooser, request);

    using Done = Callback<std::function<void(std::vector<std::string>)>>;
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            std::vector<std::string> paths;
            // Any other response leaves the list empty, which is how the callback learns of a
            // cancel.
            if (response == GTK_RESPONSE_ACCEPT) {
                // GTK leaves out files that have no local path, so the list can be empty even
                // after an accept.
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
                // Frees the list together with its strings, which were copied above.
                g_slist_free_full(names, g_free);
            }
            auto fn = std::move(static_cast<Done*>(data)->fn);
            g_object_unref(d); // frees data through the closure notify
            if (fn) fn(std::move(paths));
        }),
        new Done{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace qarn::shell
