#include "rdp/config.hpp"

#include "keys/sodium_layer.hpp"
#include "rdp/config_folder.hpp"

#include <freerdp/constants.h>
#include <freerdp/settings.h>
#include <winpr/timezone.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace qarn::rdp {

namespace {

// The process's folder, removed when the library unloads (also at a normal
// exit); an abrupt end leaves it to the next start's clean-up.
struct ConfigFolder {
    std::filesystem::path path;
    ~ConfigFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

} // namespace

Result<std::filesystem::path> private_config_path() {
    static std::mutex mutex;
    static ConfigFolder made;
    std::lock_guard lock(mutex);
    if (!made.path.empty()) return made.path;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return AnyError::text("no temporary directory: " + ec.message());
    made.path = TRY(make_config_folder(temp));
    return made.path;
}

namespace {

bool set_text(rdp_settings* s, size_t id, const std::string& value) {
    return freerdp_settings_set_string(s, id, value.c_str());
}

// The build number FreeRDP's own client sends (Windows 10 1909). Servers
// gate features on it: xrdp runs the deactivation-reactivation that follows
// a monitor layout only for builds above 419, so with 0 a "fit" desktop
// never took its new size.
constexpr UINT32 kClientBuild = 18363;

bool set_identity(rdp_settings* s) {
    return freerdp_settings_set_uint32(s, FreeRDP_ClientBuild, kClientBuild) &&
           set_text(s, FreeRDP_ClientHostname, "qarnview") &&
           freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, 4) &&
           freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, 0) &&
           freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, 12) &&
           freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, 0) &&
           set_text(s, FreeRDP_ImeFileName, "") && set_text(s, FreeRDP_ClientProductId, "") &&
           set_text(s, FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll") &&
           set_text(s, FreeRDP_AlternateShell, "") && set_text(s, FreeRDP_ShellWorkingDirectory, "") &&
           freerdp_settings_set_bool(s, FreeRDP_RemoteApplicationMode, FALSE) &&
           freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, OSMAJORTYPE_UNIX) &&
           freerdp_settings_set_uint32(s, FreeRDP_ConnectionType, CONNECTION_TYPE_LAN);
}

// Full-window drag and menu animations off, font smoothing on; wallpaper,
// themes and cursor effects stay as the server has them.
bool set_performance(rdp_settings* s) {
    return freerdp_settings_set_bool(s, FreeRDP_DisableWallpaper, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_DisableFullWindowDrag, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_DisableMenuAnims, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_DisableThemes, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_DisableCursorShadow, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_DisableCursorBlinking, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_AllowFontSmoothing, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_AllowDesktopComposition, FALSE) &&
           freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags,
                                       PERF_DISABLE_FULLWINDOWDRAG | PERF_DISABLE_MENUANIMATIONS |
                                           PERF_ENABLE_FONT_SMOOTHING);
}

// Auto-logon asks the server to log in with the client info's user and
// password instead of showing its own login screen. A server without
// network-level authentication (xrdp; Windows with NLA off) uses those
// credentials only with the flag; with NLA the server has them already.
// Without a password there is nothing to log in with.
bool set_session(rdp_settings* s, const std::filesystem::path& config_path, bool auto_logon) {
    // Empty here; FreeRDP refills it right before the client info goes out
    // (see GetTimeZoneInformation below).
    if (TIME_ZONE_INFORMATION* tz = s->ClientTimeZone) std::memset(tz, 0, sizeof *tz);
    return freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, auto_logon ? TRUE : FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_AudioCapture, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_CompressionEnabled, TRUE) &&
           freerdp_settings_set_uint32(s, FreeRDP_CompressionLevel, PACKET_COMPR_TYPE_RDP61) &&
           freerdp_settings_set_bool(s, FreeRDP_SupportMultitransport, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_NetworkAutoDetect, FALSE) &&
           freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, 0) &&
           freerdp_settings_set_bool(s, FreeRDP_UseMultimon, FALSE) &&
           freerdp_settings_set_uint32(s, FreeRDP_MonitorCount, 0) &&
           freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32) &&
           freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_RedirectClipboard, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, FALSE) &&
           freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE) &&
           freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, FALSE) &&
           set_text(s, FreeRDP_ConfigPath, config_path.string());
}

} // namespace

bool connector_config(rdp_settings* s, const RdpParams& p, const std::filesystem::path& config_path) {
    bool ok = freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, p.width) &&
              freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, p.height) &&
              freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE) &&
              freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, TRUE) &&
              freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE) &&
              freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, FALSE) &&
              freerdp_settings_set_bool(s, FreeRDP_NegotiateSecurityLayer, TRUE) &&
              set_text(s, FreeRDP_Username, p.username);
    if (!ok) return false;
    // The password goes from a wiped buffer into FreeRDP, which wants it
    // NUL-terminated.
    Secret password = p.password.clone();
    password.append("", 1);
    if (!freerdp_settings_set_string(s, FreeRDP_Password, reinterpret_cast<const char*>(password.data()))) return false;
    if (p.domain && !p.domain->empty()) {
        if (!set_text(s, FreeRDP_Domain, *p.domain)) return false;
    } else if (!freerdp_settings_set_string(s, FreeRDP_Domain, nullptr)) {
        return false;
    }
    return set_identity(s) && set_performance(s) && set_session(s, config_path, !p.password.empty());
}

void wipe_password(rdp_settings* s) {
    if (char* held = s->Password) keys::sodium::wipe(held, std::strlen(held));
    freerdp_settings_set_string(s, FreeRDP_Password, nullptr);
}

} // namespace qarn::rdp

// FreeRDP 2 writes the client info's time zone from WinPR's
// GetTimeZoneInformation, called right before it writes the field, whatever
// the settings hold; no setting turns that off. This library defines the
// function itself, and FreeRDP, which this library loads, binds to this
// definition before WinPR's: every server gets bias 0 and no names, dates
// or biases instead of the local zone. The wire tests check what the server
// receives.
extern "C" DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tz) {
    if (tz) std::memset(tz, 0, sizeof *tz);
    return 0; // TIME_ZONE_ID_UNKNOWN
}
