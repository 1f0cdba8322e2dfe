// shell::run: the web context, the main window and the start sequence.
#include "shell/scheme.hpp"
#include "shell/shell_app.hpp"
#include "shell/testing.hpp"
#include "runtime/exit_files.hpp"
#include "store/atomic_file.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace qarn::shell {
namespace {

namespace fs = std::filesystem;

// A window a window manager keeps unmapped (started minimised) waits no
// longer than this for the set-up hook and the page.
constexpr guint kMapWaitMs = 500;

// The per-user data folder of the application, as the set-up hook resolves
// it; empty when there is no home folder (the hook then stops the start).
fs::path data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppId;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return fs::path(home) / ".local/share" / kAppId;
}

fs::path exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The web-process extension lives in its own folder beside the binary; the
// build folder is the fallback for binaries built elsewhere in the tree.
fs::path extension_dir() {
    fs::path beside = exe_dir() / "qarn-webext";
    std::error_code ec;
    if (fs::exists(beside / "libqarn_webext.so", ec)) return beside;
    return QARN_WEBEXT_BUILD_DIR;
}

WebKitWebsiteDataManager* data_manager() {
    fs::path dir = data_dir();
    if (dir.empty()) return webkit_website_data_manager_new_ephemeral();
    // WebKit would create the data folder world-readable; make it private first.
    if (!create_private_dirs(dir)) return webkit_website_data_manager_new_ephemeral();
    fs::path cache = fs::path(g_get_user_cache_dir()) / kAppId / "webview";
    return webkit_website_data_manager_new("base-data-directory", (dir / "webview").c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
}

bool is_app_uri(const char* uri) {
    return uri && std::string_view(uri).starts_with(kOrigin);
}

// The navigation lock: the page stays on the app origin and opens no windows;
// a dropped file would be a navigation to file:// and is refused too.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    if (is_app_uri(webkit_uri_request_get_uri(request))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE; // no native context menu: the page draws its own
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
        static_cast<Shell*>(self)->page_replaced();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
    Reply answer = page_reply(static_cast<Shell*>(self)->view(), reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        answer.err(json_text("invoke: the message is no text"));
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    static_cast<Shell*>(self)->serve(message, std::move(answer));
    return TRUE;
}

// A crashed web process leaves a blank window: its page is gone (channels
// fail from here on) and it is loaded again, a few times at most.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    static int reloads = 0;
    static_cast<Shell*>(self)->page_replaced();
    std::fprintf(stderr, "web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
    if (++reloads <= 3) webkit_web_view_load_uri(view, "qarn://app/index.html");
}

gboolean start_page_once(gpointer self) {
    static_cast<Shell*>(self)->start_page();
    return G_SOURCE_REMOVE;
}

gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer self) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_map), self);
    static_cast<Shell*>(self)->start_page();
    return FALSE;
}

[[noreturn]] void exit_now() {
    // Every change was saved when it was made; nothing is joined or flushed.
    // Downloads still running leave no temporary behind.
    runtime::remove_exit_files();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { exit_now(); }

// The view asks to close (an automation session closing its window).
void on_view_close(WebKitWebView*, gpointer) { exit_now(); }

} // namespace

WebKitWebContext* Shell::make_context() {
    WebKitWebsiteDataManager* manager = data_manager();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_web_extensions_directory(context, extension_dir().c_str());
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(context, *this);
    if (automation_requested()) enable_automation(context, *this);
    return context;
}

namespace {

// The page's compositor redraws only what changed instead of the whole
// window. Where GL is Mesa's software rasteriser (a machine or a remote
// session without a GPU, Xvfb), every frame of a whole-window composite is
// costly, and a blinking cursor asks for two a second: idle with thirty SSH
// tabs the web process used 0.44 of a core, with this 0.06
// (bench/scale/idle.mjs). WebKitGTK 2.50 lists the switch as testable; the
// window tests read the screen itself after changes and tab switches. An
// engine without the switch keeps its default.
void composite_damage_only(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (std::strcmp(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0)
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(all);
}

} // namespace

WebKitWebView* Shell::make_view(WebKitWebContext* context) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qarn", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qarn", G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, kTestBuild);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, kTestBuild);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, kTestBuild);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    composite_damage_only(settings);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", automation_requested(), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    GdkRGBA background{0x0f / 255.0, 0x11 / 255.0, 0x15 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    return view;
}

// The set-up hook, then the page. The page loads only after the hook: no
// command can arrive before it.
void Shell::start_page() {
    if (m_page_started) return;
    m_page_started = true;
    if (m_hooks.setup) {
        Result<void> done = m_hooks.setup(*this);
        if (!done) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         done.error().display().c_str());
            std::fflush(stderr);
            _exit(1);
        }
    }
    webkit_web_view_load_uri(m_view, "qarn://app/index.html");
}

int Shell::run() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Failed to start: no display\n");
        return 1;
    }
    g_set_prgname(kAppId);
    g_set_application_name("Qarnview");
    // SIGTERM (a session's log-out, kill) ends the process like closing the window.
    runtime::install_exit_signals();

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(m_window), "main");
    gtk_window_set_title(m_window, "Qarnview");
    gtk_window_set_default_size(m_window, 1280, 800);
    GdkGeometry hints{};
    hints.min_width = 800;
    hints.min_height = 500;
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);

    m_view = make_view(make_context());
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_widget_grab_focus(GTK_WIDGET(m_view)); // keys go to the page from the start

    // The set-up hook and the page wait for the window to map, so neither
    // holds it back (start_page).
    g_signal_connect(m_window, "map-event", G_CALLBACK(on_first_map), this);
    g_timeout_add(kMapWaitMs, start_page_once, this);
    gtk_main();
    return 0;
}

// Blocks from this size up are mapped by themselves (see prepare_environment).
constexpr int kMmapThreshold = 256 * 1024;

void prepare_environment() {
    // The page paints on the CPU; layers are still composited on the GPU.
    // Skia's GPU painting keeps glyph and path caches of its own in every web
    // process (about 50 MB for the main window at rest) for no gain on a page
    // of text, icons and a terminal. A value set by the user is kept.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // The page's collector runs once 32 MiB have been allocated since the
    // last collection, instead of once the young generation has grown in
    // proportion to the heap. An output flood allocates a megabyte a message
    // (the output and its coloured copy), all garbage once written: the
    // program and its web processes then peaked at 447 MB instead of 520
    // during 48 MiB of output, at the same output rate, keystroke echo and
    // memory at rest (bench/jsc_settings.mjs). A value set by the user is kept.
    setenv("JSC_gcMaxHeapSize", "33554432", 0);
    // Session output crosses this process in pieces of up to about a
    // megabyte, made on one thread (a session's worker, the forwarder) and
    // freed on another (the GUI thread, once WebKit has sent them). glibc
    // raises its mmap threshold to the largest block freed; from then on such
    // pieces come from the per-thread arenas, which keep the memory once
    // freed (about 25 MiB more after an output flood). With a fixed threshold
    // every large piece is mapped and returned by itself.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

int run(Hooks hooks) {
    // One shell per process, alive until _exit.
    auto* shell = new Shell(std::move(hooks));
    return shell->run();
}

} // namespace qarn::shell
