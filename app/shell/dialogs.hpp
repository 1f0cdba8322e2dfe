// Native dialogs of the window: message, ask (OK/Cancel), open and save.
// GUI thread; the answers arrive later on the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace qarn::shell {

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot; "*" for any
};

enum class FileMode { Open, OpenFolder, Save };

struct FileRequest {
    FileMode mode = FileMode::Open;
    std::string title;
    std::string default_path; // may be empty
    bool multiple = false;
    std::vector<FileFilter> filters;
};

// Shows the dialog and returns at once; it closes itself.
void show_message(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind);

// done(true) when OK was chosen; Cancel, Escape or closing answer false.
void ask(GtkWindow* parent, const std::string& title, const std::string& message, const std::string& ok_label,
         const std::string& cancel_label, std::function<void(bool)> done);

// done(paths): the chosen paths, empty when cancelled.
void choose_files(GtkWindow* parent, const FileRequest& request, std::function<void(std::vector<std::string>)> done);

} // namespace qarn::shell
