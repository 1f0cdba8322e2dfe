#include "rdp/freerdp_layer.hpp"

#include "runtime/log.hpp"

#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <winpr/wlog.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace qarn::rdp {
namespace {

constexpr const char* kModule = "qarn_core::rdp";

// FreeRDP reports many failures (a PDU it cannot decode) only in its log,
// on the thread that hit them; the first one says what went wrong, the
// ones after it how the failure travelled up.
thread_local std::string t_complaint;
thread_local bool t_standard_only = false;

bool contains(const char* text, const char* part) { return text && std::strstr(text, part) != nullptr; }

BOOL on_message(const wLogMessage* msg) {
    if (!msg || !msg->TextString) return TRUE;
    // The negotiation's answer, which FreeRDP 2 only logs: a refusal of TLS
    // (a warning), or standard RDP security selected (a debug line, after
    // which FreeRDP fails the negotiation: it was not offered).
    if ((contains(msg->FunctionName, "nego_process_negotiation_failure") &&
         contains(msg->TextString, "SSL_NOT_ALLOWED_BY_SERVER")) ||
        (contains(msg->FunctionName, "nego_recv") && std::strcmp(msg->TextString, "selected_protocol: 0") == 0))
        t_standard_only = true;
    if (msg->Level < WLOG_WARN) return TRUE;
    log::Level level = msg->Level >= WLOG_ERROR ? log::Level::Error : log::Level::Warn;
    if (level == log::Level::Error && t_complaint.empty()) t_complaint = msg->TextString;
    log::write(level, kModule, std::string("FreeRDP: ") + msg->TextString);
    return TRUE;
}

} // namespace

void route_library_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        wLog* root = WLog_GetRoot();
        if (!root) return;
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        if (wLogAppender* appender = WLog_GetLogAppender(root)) {
            wLogCallbacks callbacks{};
            callbacks.message = on_message;
            WLog_ConfigureAppender(appender, "callbacks", &callbacks);
        }
        WLog_SetLogLevel(root, WLOG_WARN);
        // The negotiation's debug lines carry the server's choice (see
        // on_message); they are read, not logged.
        if (wLog* nego = WLog_Get("com.freerdp.core.nego")) WLog_SetLogLevel(nego, WLOG_DEBUG);
    });
}

std::string take_library_complaint() { return std::exchange(t_complaint, std::string()); }

bool take_standard_security_only() { return std::exchange(t_standard_only, false); }

AnyError library_error(std::uint32_t code) {
    const char* name = freerdp_get_last_error_name(code);
    const char* text = freerdp_get_last_error_string(code);
    std::string out = "[" + std::string(name ? name : "unknown") + "]";
    if (text && *text) out += std::string(" ") + text;
    return AnyError::text(std::move(out));
}

UserError rdp_error(const char* key, std::uint32_t code) { return UserError(key).caused_by(library_error(code)); }

} // namespace qarn::rdp
