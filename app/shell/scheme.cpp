#include "shell/scheme.hpp"

#include "shell/assets.hpp"
#include "shell/shell_app.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace qarn::shell {

const Asset* find_asset(std::string_view path) {
    auto assets = embedded_assets();
    // The binary search needs the assets sorted by path in byte order. A missing path lands on the
    // next greater entry or the end, hence the equality test below.
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

// Returns an empty string on failure, which is also the right result for an asset of raw_size 0;
// callers tell the two apart by comparing the size with raw_size.
std::string inflate_asset(const Asset& asset) {
    std::string out(asset.raw_size, '\0');
    uLongf size = asset.raw_size;
    int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, asset.data, asset.size);
    if (rc != Z_OK || size != asset.raw_size) return {};
    return out;
}

namespace {

// "qarn://app/fonts/x.woff2?v=1#f" -> "fonts/x.woff2"; "qarn://app/" -> "index.html".
std::string asset_path(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return {};
    std::string_view rest = uri.substr(std::string_view(kOrigin).size());
    // Cut before unescaping, so an escaped mark stays part of the name: "a%3Fb?v=1" gives "a%3Fb",
    // then "a?b".
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return "index.html";
    gchar* decoded = g_uri_unescape_string(std::string(rest).c_str(), nullptr);
    // Null means an invalid escape; the empty path then goes to the lookup like any other.
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    return path;
}

void fail(WebKitURISchemeRequest* request, const std::string& path) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer self) {
    std::string path = asset_path(webkit_uri_scheme_request_get_uri(request));
    const Asset* asset = find_asset(path);
    std::string bytes = asset ? inflate_asset(*asset) : std::string();
    if (!asset || bytes.size() != asset->raw_size) return fail(request, path);

    bool page = asset->mime == "text/html";
    // A document is about to replace the page: channels of the old one stop
    // here, before any message could reach the new one.
    if (page) static_cast<Shell*>(self)->page_replaced();

    // On the heap because the stream may be read after serve returns; the bytes' free function
    // deletes it when the last reference goes.
    auto* held = new std::string(std::move(bytes));
    GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // With headers given, WebKit takes the type from them, not from the response's content type.
    std::string type(asset->mime);
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (page) soup_message_headers_append(headers, "Content-Security-Policy", std::string(embedded_policy()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

} // namespace

void register_app_scheme(WebKitWebContext* context, Shell& shell) {
    // The context keeps a plain pointer to shell, which must outlive it.
    webkit_web_context_register_uri_scheme(context, "qarn", serve, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "qarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qarn");
}

} // namespace qarn::shell
