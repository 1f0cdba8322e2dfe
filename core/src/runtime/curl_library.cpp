/*
 * Loads libcurl at run time into a table of function pointers and drives single transfers through
 * it. curl_library fills the table once and then hands out the same pointer, or the stored failure
 * text. curl_perform alternates multi_perform with CurlWait::wait until the transfer reports its
 * end, a hook stops it or libcurl fails. In a fiber, wait turns libcurl's descriptor sets and
 * timer into a wait_fds call, so other fibers can use the thread.
 */
#include "runtime/curl_library.hpp"

#include "runtime/fd_wait.hpp"
#include "runtime/fiber.hpp"

#include <dlfcn.h>

#include <sys/select.h>

#include <algorithm>

#include <string>

namespace qarn::runtime {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
    CurlApi api{};
    std::string failure; // empty when loaded
};

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& failure) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    // Only the first missing symbol is named, since later failures find the text already set; load
    // goes on binding and checks once at the end.
    if (!slot && failure.empty()) failure = std::string(kLibrary) + ": no symbol " + name;
    return slot != nullptr;
}

Loaded load() {
    Loaded out;
    // Never closed: handles and callbacks of libcurl outlive any caller.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        out.failure = text ? text : std::string(kLibrary) + ": cannot be loaded";
        return out;
    }
    CurlApi& a = out.api;
    std::string& f = out.failure;
    decltype(&::curl_global_init) global_init = nullptr;
    bind(handle, "curl_global_init", global_init, f);
    bind(handle, "curl_easy_init", a.easy_init, f);
    bind(handle, "curl_easy_setopt", a.easy_setopt, f);
    bind(handle, "curl_easy_getinfo", a.easy_getinfo, f);
    bind(handle, "curl_easy_perform", a.easy_perform, f);
    bind(handle, "curl_easy_reset", a.easy_reset, f);
    bind(handle, "curl_easy_cleanup", a.easy_cleanup, f);
    bind(handle, "curl_easy_strerror", a.easy_strerror, f);
    bind(handle, "curl_share_init", a.share_init, f);
    bind(handle, "curl_share_setopt", a.share_setopt, f);
    bind(handle, "curl_share_cleanup", a.share_cleanup, f);
    bind(handle, "curl_multi_init", a.multi_init, f);
    bind(handle, "curl_multi_add_handle", a.multi_add_handle, f);
    bind(handle, "curl_multi_remove_handle", a.multi_remove_handle, f);
    bind(handle, "curl_multi_perform", a.multi_perform, f);
    bind(handle, "curl_multi_info_read", a.multi_info_read, f);
    bind(handle, "curl_multi_poll", a.multi_poll, f);
    bind(handle, "curl_multi_wakeup", a.multi_wakeup, f);
    bind(handle, "curl_multi_cleanup", a.multi_cleanup, f);
    bind(handle, "curl_multi_fdset", a.multi_fdset, f);
    bind(handle, "curl_multi_timeout", a.multi_timeout, f);
    bind(handle, "curl_slist_append", a.slist_append, f);
    bind(handle, "curl_slist_free_all", a.slist_free_all, f);
    if (!f.empty()) return out;
    // Set-up comes after the check, because global_init and easy_strerror would be null if their
    // symbols were missing.
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        f = std::string(kLibrary) + ": global set-up failed (" + a.easy_strerror(code) + ")";
    return out;
}

} // namespace

Result<const CurlApi*> curl_library() {
    // Never destroyed: a request on the blocking pool may still run while
    // the process exits.
    static const Loaded& loaded = *new Loaded(load());
    if (!loaded.failure.empty()) return AnyError::text(loaded.failure);
    return &loaded.api;
}

void CurlWait::wait(std::chrono::milliseconds limit) {
    if (!in_fiber()) {
        m_curl.multi_poll(m_multi, nullptr, 0, static_cast<int>(limit.count()), nullptr);
        return;
    }
    long soon = -1;
    m_curl.multi_timeout(m_multi, &soon);
    // libcurl reports -1 when it has no timer: with a limit of 1000, -1 keeps 1000, 40 shortens
    // the wait to 40, and 0 returns at once so that the caller runs multi_perform again.
    if (soon >= 0 && soon < limit.count()) limit = std::chrono::milliseconds(soon);
    if (limit.count() == 0) return;
    fd_set reads, writes, errors;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&errors);
    int max_fd = -1;
    m_curl.multi_fdset(m_multi, &reads, &writes, &errors, &max_fd);
    // Nothing to watch (a socket past FD_SETSIZE, or work libcurl cannot
    // show): look again soon, as libcurl advises.
    if (max_fd < 0) limit = std::min(limit, std::chrono::milliseconds(100));
    std::vector<FdInterest> fds;
    for (int fd = 0; fd <= max_fd; ++fd) {
        // Error interest is folded into reading, as FdInterest has no field for it.
        bool r = FD_ISSET(fd, &reads) || FD_ISSET(fd, &errors), w = FD_ISSET(fd, &writes);
        if (r || w) fds.push_back({fd, r, w});
    }
    wait_fds(fds, limit);
}

CURLcode curl_perform(const CurlApi& curl, CURL* easy, const PerformHooks& hooks) {
    CURLM* multi = curl.multi_init();
    // Here attach has not been called yet, so it sees neither a handle nor null.
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CurlWait waiter(curl, multi);
    curl.multi_add_handle(multi, easy);
    if (hooks.attach) hooks.attach(multi);
    CURLcode result = CURLE_OK;
    for (;;) {
        if (hooks.stopped && hooks.stopped()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl.multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        if (CURLMsg* msg = curl.multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
            // The result is copied out now, since the message does not outlive multi_remove_handle
            // and multi_cleanup.
            result = msg->data.result;
            break;
        }
        if (running == 0) continue; // its DONE message is read on the next turn
        waiter.wait(std::chrono::milliseconds(1000));
    }
    // attach gets null while the multi handle still exists, so the caller can stop other threads
    // from waking it before multi_cleanup frees it.
    if (hooks.attach) hooks.attach(nullptr);
    // The easy handle is detached, not freed: it stays with the caller.
    curl.multi_remove_handle(multi, easy);
    curl.multi_cleanup(multi);
    return result;
}

} // namespace qarn::runtime
