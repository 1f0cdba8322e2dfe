/* The web-process side of channels and events: turns the shell's user
 * messages into calls of the page's dispatchers in the main frame's script
 * world. Binary channel data becomes a Uint8Array. Nothing else lives here. */
#include <webkit2/webkit-web-extension.h>

#include <string.h>

static void call_dispatcher(WebKitWebPage *page, const char *name, JSCValue *(*make_args)(JSCContext *, GVariant *, JSCValue **),
                            GVariant *params)
{
    WebKitFrame *frame = g_object_get_data(G_OBJECT(page), "qarn-main-frame");
    if (!frame)
        return; /* no script has run in the page yet: nobody listens */
    JSCContext *context = webkit_frame_get_js_context(frame);
    JSCValue *global = jsc_context_get_global_object(context);
    JSCValue *fn = jsc_value_object_get_property(global, name);
    if (jsc_value_is_function(fn)) {
        JSCValue *second = NULL;
        JSCValue *first = make_args(context, params, &second);
        JSCValue *result = jsc_value_function_call(fn, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second, G_TYPE_NONE);
        if (jsc_context_get_exception(context))
            jsc_context_clear_exception(context); /* the page's handler failed; the next message still goes */
        g_object_unref(result);
        g_object_unref(first);
        g_object_unref(second);
    }
    g_object_unref(fn);
    g_object_unref(global);
    g_object_unref(context);
}

static JSCValue *binary_args(JSCContext *context, GVariant *params, JSCValue **data)
{
    guint64 id = 0;
    GVariant *bytes = NULL;
    g_variant_get(params, "(t@ay)", &id, &bytes);
    gsize size = 0;
    gconstpointer raw = g_variant_get_fixed_array(bytes, &size, 1);
    /* One copy into memory JavaScriptCore allocates itself: an ArrayBuffer over
     * outside memory would need the primitive gigacage off, which WebKit refuses. */
    *data = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (size) {
        gsize length = 0;
        gpointer target = jsc_value_typed_array_get_data(*data, &length);
        memcpy(target, raw, MIN(size, length));
    }
    g_variant_unref(bytes);
    return jsc_value_new_number(context, (double)id);
}

static JSCValue *json_args(JSCContext *context, GVariant *params, JSCValue **data)
{
    guint64 id = 0;
    const char *text = NULL;
    g_variant_get(params, "(t&s)", &id, &text);
    *data = jsc_value_new_string(context, text);
    return jsc_value_new_number(context, (double)id);
}

static JSCValue *event_args(JSCContext *context, GVariant *params, JSCValue **data)
{
    const char *name = NULL;
    const char *payload = NULL;
    g_variant_get(params, "(&s&s)", &name, &payload);
    *data = jsc_value_new_string(context, payload);
    return jsc_value_new_string(context, name);
}

static gboolean on_user_message(WebKitWebPage *page, WebKitUserMessage *message, gpointer unused)
{
    (void)unused;
    const char *name = webkit_user_message_get_name(message);
    GVariant *params = webkit_user_message_get_parameters(message);
    if (!params)
        return FALSE;
    if (g_str_equal(name, "qarn.bin") && g_variant_is_of_type(params, G_VARIANT_TYPE("(tay)")))
        call_dispatcher(page, "__qarnChannelDispatch", binary_args, params);
    else if (g_str_equal(name, "qarn.json") && g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)")))
        call_dispatcher(page, "__qarnChannelDispatch", json_args, params);
    else if (g_str_equal(name, "qarn.event") && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))
        call_dispatcher(page, "__qarnEventDispatch", event_args, params);
    else
        return FALSE;
    return TRUE;
}

/* The main frame of each page, noted when its window object is made. */
static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame, gpointer unused)
{
    (void)world;
    (void)unused;
    if (webkit_frame_is_main_frame(frame))
        g_object_set_data_full(G_OBJECT(page), "qarn-main-frame", g_object_ref(frame), g_object_unref);
}

static void on_page_created(WebKitWebExtension *extension, WebKitWebPage *page, gpointer unused)
{
    (void)extension;
    (void)unused;
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), NULL);
}
