// The one HTTPS client of the process, over libcurl: a GET of a small
// document with peer and host verification always on, HTTPS only (also
// for redirects), and bounded time-outs. The client is made on first use
// and shared by every later request (connections, DNS answers and TLS
// sessions are reused); requests carry no headers of the program's own.
// Blocks the calling thread; call it from a runtime task, never from the
// GUI thread. Requests may run at the same time on several threads.
#pragma once

#include "error/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qarn::app {

struct HttpsOptions {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds total_timeout{15000}; // connect, send, head and body
    // An extra trust anchor file used instead of the system's; only test
    // code sets it (a CA made by the test). Release code never does.
    std::optional<std::filesystem::path> ca_file;
};

struct HttpsResponse {
    long status = 0;
    std::string body;
};

// Any status counts as a response; transport, TLS and time-out failures are
// text errors that name the address. Bodies over 1 MiB are refused.
Result<HttpsResponse> https_get(const std::string& url, const HttpsOptions& options);

} // namespace qarn::app
