#include "lib/https_get.hpp"

#include "runtime/curl_library.hpp"

#include <mutex>
#include <vector>

namespace qarn::app {
namespace {

constexpr std::size_t kMaxBody = 1u << 20;

// The process's one HTTPS client, made on the first request once libcurl
// has been loaded (a function-local static: callers that arrive while it
// is being made wait for it). It holds
// a libcurl share of the connection cache, DNS answers and TLS sessions,
// and the easy handles of finished requests for the next ones; two requests
// at once each take their own handle, and share only this.
class Client {
  public:
    static Client& get(const runtime::CurlApi& curl) {
        // Never destroyed: requests may still run on the blocking pool
        // while the process exits.
        static Client* client = new Client(curl);
        return *client;
    }

    CURL* take() {
        {
            std::lock_guard lock(m_idle_mutex);
            if (!m_idle.empty()) {
                CURL* c = m_idle.back();
                m_idle.pop_back();
                m_curl.easy_reset(c);
                return c;
            }
        }
        return m_curl.easy_init();
    }
    // Keeps a few handles (and with them their connections) for later.
    void give_back(CURL* c) {
        std::lock_guard lock(m_idle_mutex);
        if (m_idle.size() < kMaxIdle) {
            m_idle.push_back(c);
            return;
        }
        m_curl.easy_cleanup(c);
    }
    CURLSH* share() const { return m_share; }

  private:
    static constexpr std::size_t kMaxIdle = 4;

    explicit Client(const runtime::CurlApi& curl) : m_curl(curl) {
        m_share = m_curl.share_init();
        if (!m_share) return;
        m_curl.share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock_data);
        m_curl.share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock_data);
        m_curl.share_setopt(m_share, CURLSHOPT_USERDATA, this);
        for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            m_curl.share_setopt(m_share, CURLSHOPT_SHARE, d);
    }
    static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Client*>(user)->m_locks[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock_data(CURL*, curl_lock_data data, void* user) {
        static_cast<Client*>(user)->m_locks[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    const runtime::CurlApi& m_curl;
    CURLSH* m_share = nullptr;
    std::mutex m_locks[kLocks];
    std::mutex m_idle_mutex;
    std::vector<CURL*> m_idle;
};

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

void configure(const runtime::CurlApi& curl, CURL* c, const std::string& url, const HttpsOptions& options, Sink& sink,
               char* error_text) {
    curl.easy_setopt(c, CURLOPT_URL, url.c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (options.ca_file) curl.easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (CURLSH* share = Client::get(curl).share()) curl.easy_setopt(c, CURLOPT_SHARE, share);
}

// A handle of the client for one request, given back when it ends.
struct Lease {
    explicit Lease(const runtime::CurlApi& curl) : client(Client::get(curl)), c(client.take()) {}
    ~Lease() {
        if (c) client.give_back(c);
    }
    Client& client;
    CURL* c;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
};

} // namespace

Result<HttpsResponse> https_get(const std::string& url, const HttpsOptions& options) {
    auto curl = runtime::curl_library();
    if (!curl)
        return AnyError::text("error sending request for url (" + url + "): cannot create the HTTP client",
                              std::move(curl).take_error());
    Lease easy(**curl);
    if (!easy.c) return AnyError::text("error sending request for url (" + url + "): cannot create the HTTP client");
    Sink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    configure(**curl, easy.c, url, options, sink, error_text);
    CURLcode code = runtime::curl_perform(**curl, easy.c);
    if (sink.too_large)
        return AnyError::text("error decoding response body for url (" + url + ")",
                              AnyError::text("the response body is larger than 1 MiB"));
    if (code != CURLE_OK) {
        std::string detail = error_text[0] ? error_text : (*curl)->easy_strerror(code);
        return AnyError::text("error sending request for url (" + url + ")", AnyError::text(detail));
    }
    HttpsResponse response;
    (*curl)->easy_getinfo(easy.c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

} // namespace qarn::app
