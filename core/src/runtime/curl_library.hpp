// libcurl, loaded on the first HTTP request instead of at start: it and
// the libraries it brings (its TLS, HTTP/2, IDN, LDAP, SSH and Kerberos
// dependencies) take milliseconds of dynamic loading that a start without
// a request does not need. Only the declarations of <curl/curl.h> are used
// from the headers; every call goes through this table.
#pragma once

#include "error/result.hpp"

#include <curl/curl.h>

#include <chrono>
#include <functional>

namespace qarn::runtime {

// The functions the program calls, by their libcurl names without "curl_".
struct CurlApi {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_fdset) multi_fdset;
    decltype(&::curl_multi_timeout) multi_timeout;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The process's libcurl ("libcurl.so.4"), loaded and globally set up
// (curl_global_init, which also brings up its TLS library) on the first
// call; callers that arrive meanwhile wait for it. When it cannot be
// loaded, every call returns the loader's text.
Result<const CurlApi*> curl_library();

// The wait of a loop that drives one multi handle, as the calling thread
// allows: a fiber parks on the handle's sockets (runtime/fd_wait.hpp), a
// plain thread waits in curl_multi_poll, which curl_multi_wakeup cuts
// short.
class CurlWait {
  public:
    CurlWait(const CurlApi& curl, CURLM* multi) : m_curl(curl), m_multi(multi) {}
    // Up to `limit`, less when libcurl wants to be called sooner.
    void wait(std::chrono::milliseconds limit);

  private:
    const CurlApi& m_curl;
    CURLM* m_multi;
};

// What a caller of curl_perform may hook in: `stopped` is asked before each
// turn and ends the transfer with CURLE_ABORTED_BY_CALLBACK when it answers
// true; `attach` is handed the multi handle before the first turn and null
// after the last (for a curl_multi_wakeup from another thread).
struct PerformHooks {
    std::function<bool()> stopped;
    std::function<void(CURLM*)> attach;
};

// curl_easy_perform on a multi handle of its own, waiting with CurlWait, so
// that in a fiber the request holds no thread while it waits.
CURLcode curl_perform(const CurlApi& curl, CURL* easy, const PerformHooks& hooks = {});

} // namespace qarn::runtime
