/* The reference for the start-up benchmark: the least a WebKitGTK 4.1
 * program does to show a page. One window, one web view, default settings,
 * a one-line page that notes when it painted. With --automation it accepts
 * a WebKitWebDriver session the way qarn-app-testing does. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>
#include <unistd.h>

/* Sets up one window and view, loads the page and hands control to the GTK main loop, which ends
   when a close handler exits the process. In automation mode, the context announces a session, and
   its handler answers the request for a view with the existing one. The page's second animation
   frame callback runs a frame after the first, so its time follows the first frame's rendering. */
static const char kPage[] =
    "<!doctype html><html><body style='background:#0f1115;color:#ddd'>"
    "<p id=t>bare</p><script>requestAnimationFrame(()=>requestAnimationFrame(()=>"
    "{window.__bareTimings={painted:performance.now()};}));</script></body></html>";

/* Set in main before the loop runs, so the automation callback finds it filled; the window's
   container holds the reference. */
static GtkWidget* g_view;

static WebKitWebView* on_create_web_view(WebKitAutomationSession* s, gpointer d) {
    (void)s; (void)d;
    return WEBKIT_WEB_VIEW(g_view);
}

static void on_automation_started(WebKitWebContext* c, WebKitAutomationSession* session, gpointer d) {
    (void)c; (void)d;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare-webview");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static gboolean on_delete(GtkWidget* w, GdkEvent* e, gpointer d) {
    (void)w; (void)e; (void)d;
    /* Ends at once, without exit handlers or stdio flushing, so no boolean is returned to GTK. */
    _exit(0);
}

static void on_close(WebKitWebView* v, gpointer d) {
    (void)v; (void)d;
    _exit(0);
}

int main(int argc, char** argv) {
    gboolean automation = FALSE;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
    /* Both properties are construct-only, hence g_object_new; WebKit requires a view handed to an
       automation session to have the second one set. */
    g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                     "is-controlled-by-automation", automation, NULL));
    g_signal_connect(g_view, "close", G_CALLBACK(on_close), NULL);
    gtk_container_add(GTK_CONTAINER(window), g_view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(g_view), kPage, "about:blank");
    gtk_main();
    return 0;
}
