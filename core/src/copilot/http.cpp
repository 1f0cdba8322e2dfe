#include "copilot/http.hpp"

#include "text/unicode.hpp"

#include <curl/curl.h>

#include <array>

namespace qarn::copilot {
namespace {

constexpr std::size_t kMaxErrorBody = 1u << 20;

} // namespace

void Cancel::raise() {
    m_raised.store(true);
    std::lock_guard lock(m_mutex);
    if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void Cancel::attach(void* multi) {
    std::lock_guard lock(m_mutex);
    m_multi = multi;
}

void Cancel::detach() {
    std::lock_guard lock(m_mutex);
    m_multi = nullptr;
}

// The share handle and one mutex per kind of shared data.
struct HttpClient::Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

HttpClient& HttpClient::shared() {
    static HttpClient* client = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT); // also brings up the TLS library once
        return new HttpClient();
    }();
    return *client;
}

HttpClient::HttpClient() : m_share(std::make_unique<Share>()) {
    m_share->handle = curl_share_init();
    curl_share_setopt(m_share->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(m_share->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(m_share->handle, CURLSHOPT_USERDATA, m_share.get());
    curl_share_setopt(m_share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() { curl_share_cleanup(m_share->handle); }

// One transfer: an easy handle on its own multi handle, so that a cancel
// can wake the wait at once.
class Transfer {
public:
    Transfer(const HttpRequest& request, HttpOutcome& out) : m_request(request), m_out(out) {}

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (t->m_out.status == 0) curl_easy_getinfo(t->m_easy, CURLINFO_RESPONSE_CODE, &t->m_out.status);
        if (t->m_out.status >= 200 && t->m_out.status < 300) {
            t->m_out.got_data = true;
            if (t->m_request.on_data && !t->m_request.on_data(std::string_view(data, n))) {
                t->m_aborted = true;
                return 0;
            }
            return n;
        }
        if (t->m_out.error_body.size() < kMaxErrorBody)
            t->m_out.error_body.append(data, std::min(n, kMaxErrorBody - t->m_out.error_body.size()));
        return n;
    }

    void run(CURLSH* share, const HttpTimeouts& timeouts, const std::optional<std::filesystem::path>& ca_file) {
        m_easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        curl_slist* headers = nullptr;
        for (const auto& h : m_request.headers) headers = curl_slist_append(headers, h.c_str());
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(m_easy, CURLOPT_SHARE, share);
        curl_easy_setopt(m_easy, CURLOPT_URL, m_request.url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (ca_file) curl_easy_setopt(m_easy, CURLOPT_CAINFO, ca_file->c_str());
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.read.count()));
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_request.body.data());
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(m_easy, CURLOPT_TCP_NODELAY, 1L);
        curl_multi_add_handle(multi, m_easy);
        Cancel* cancel = m_request.cancel.get();
        if (cancel) cancel->attach(multi);
        CURLcode result = CURLE_OK;
        bool cancelled = false;
        for (;;) {
            if (cancel && cancel->raised()) {
                cancelled = true;
                break;
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            if (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                break;
            }
            if (running == 0) continue; // its DONE message is read on the next turn
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        if (cancel) cancel->detach();
        if (m_out.status == 0) curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_out.status);
        if (cancelled) {
            m_out.failure = HttpOutcome::Failure::Cancelled;
            m_out.message = "the request was cancelled";
        } else if (m_aborted) {
            m_out.failure = HttpOutcome::Failure::Aborted;
            m_out.message = "the reply was refused while it was read";
        } else if (result != CURLE_OK) {
            m_out.failure = result == CURLE_OPERATION_TIMEDOUT ? HttpOutcome::Failure::Timeout
                                                                : HttpOutcome::Failure::Transport;
            m_out.message = error_text[0] ? error_text : curl_easy_strerror(result);
        }
        curl_multi_remove_handle(multi, m_easy);
        curl_easy_cleanup(m_easy);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }

private:
    const HttpRequest& m_request;
    HttpOutcome& m_out;
    CURL* m_easy = nullptr;
    bool m_aborted = false;
};

HttpOutcome HttpClient::post(const HttpRequest& request, const HttpTimeouts& timeouts,
                             const std::optional<std::filesystem::path>& ca_file) {
    HttpOutcome out;
    Transfer(request, out).run(m_share->handle, timeouts, ca_file);
    return out;
}

bool is_plain_http(std::string_view url) {
    return url.size() >= 7 && text::to_lower(url.substr(0, 7)) == "http://";
}

bool is_loopback_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    if (rest.starts_with("[")) {
        host = std::string(rest.substr(1, rest.find(']') - 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    host = text::to_lower(host);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 in dotted decimal, four parts.
    if (!host.starts_with("127.")) return false;
    int parts = 1;
    for (char c : host) {
        if (c == '.') ++parts;
        else if (c < '0' || c > '9') return false;
    }
    return parts == 4;
}

} // namespace qarn::copilot
