// The one HTTP client of all provider traffic, over libcurl: made on first
// use, its connections, DNS answers and TLS sessions shared between every
// request of the process. A request blocks its thread until the transfer
// ends; Cancel ends it at once from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::copilot {

struct HttpTimeouts {
    std::chrono::milliseconds connect{15000};
    std::chrono::seconds read{300}; // no wait for response data may be longer
};

// Raised by the owner of a request (a stopped chat, a closed window); the
// transfer that watches it ends within one wake-up of its loop.
class Cancel {
public:
    void raise();
    bool raised() const { return m_raised.load(); }

private:
    friend class Transfer;
    void attach(void* multi);
    void detach();
    std::atomic<bool> m_raised{false};
    std::mutex m_mutex;
    void* m_multi = nullptr;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;                 // POSTed as is
    // Each piece of the body of a success status (2xx), in order; false
    // ends the transfer.
    std::function<bool(std::string_view)> on_data;
    std::shared_ptr<Cancel> cancel;
};

struct HttpOutcome {
    enum class Failure { None, Transport, Timeout, Cancelled, Aborted };
    Failure failure = Failure::None;
    long status = 0;          // 0 when no response came
    bool got_data = false;    // some body bytes of a success status arrived
    std::string error_body;   // the body of an error status, at most 1 MiB
    std::string message;      // the transport's text when failure != None
};

class HttpClient {
public:
    // The process's client. The first call makes it (under a once guard).
    static HttpClient& shared();

    // Blocks until the transfer ends. Plain HTTP and HTTPS only; redirects
    // are not followed. `ca_file` replaces the system trust anchors (tests).
    HttpOutcome post(const HttpRequest& request, const HttpTimeouts& timeouts,
                     const std::optional<std::filesystem::path>& ca_file = std::nullopt);

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

private:
    HttpClient();
    struct Share;
    std::unique_ptr<Share> m_share;
};

// Whether the URL's host is the local machine (127.0.0.0/8, ::1, "localhost").
bool is_loopback_url(std::string_view url);
// Whether the URL starts with "http://" (any case).
bool is_plain_http(std::string_view url);

} // namespace qarn::copilot
