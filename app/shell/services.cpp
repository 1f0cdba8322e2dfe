// The small services: GUI-thread posting, the folder opener, the version.
#include "shell/gui_thread.hpp"
#include "shell/shell_app.hpp"

#include <gio/gio.h>

namespace qarn::shell {

void Shell::post(std::function<void()> fn) { post_gui(std::move(fn)); }

std::string Shell::version() const { return QARN_APP_VERSION; }

Result<void> Shell::open_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) return AnyError::text(ec.message());
    // A file:// URI built from an absolute path: typed text never becomes a web address.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri) {
        AnyError e = AnyError::text(error->message);
        g_error_free(error);
        return e;
    }
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        AnyError e = AnyError::text(error->message);
        g_error_free(error);
        return e;
    }
    return qarn::ok();
}

} // namespace qarn::shell
