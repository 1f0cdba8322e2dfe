#include "lib/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qarn::app {
namespace {

constexpr std::size_t kMaxBody = 1u << 20;

// Global set-up happens once, on the first request (it also brings up the
// TLS library when nothing else has yet).
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > kMaxBody) {
        sink->too_large = true;
        return 0; // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void configure(CURL* c, const std::string& url, const HttpsOptions& options, Sink& sink, char* error_text) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, ""); // whatever libcurl can decode
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
}

} // namespace

Result<HttpsResponse> https_get(const std::string& url, const HttpsOptions& options) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return AnyError::text("error sending request for url (" + url + "): cannot create the HTTP client");
    Sink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    configure(easy.get(), url, options, sink, error_text);
    CURLcode code = curl_easy_perform(easy.get());
    if (sink.too_large)
        return AnyError::text("error decoding response body for url (" + url + ")",
                              AnyError::text("the response body is larger than 1 MiB"));
    if (code != CURLE_OK) {
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        return AnyError::text("error sending request for url (" + url + ")", AnyError::text(detail));
    }
    HttpsResponse response;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

} // namespace qarn::app
