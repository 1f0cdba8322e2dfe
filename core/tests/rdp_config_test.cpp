// What the FreeRDP settings of an attempt hold after connector_config, and
// that the password leaves them again.
#include "rdp/config.hpp"
#include "test_support.hpp"

#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace qarn;

namespace {

struct Settings {
    rdpSettings* s = freerdp_settings_new(0);
    ~Settings() { freerdp_settings_free(s); }
};

rdp::RdpParams sample(std::optional<std::string> domain) {
    rdp::RdpParams p;
    p.host = "desk.example";
    p.username = "alice";
    p.password = Secret(std::string_view("s3cret"));
    p.domain = std::move(domain);
    p.width = 1600;
    p.height = 900;
    return p;
}

TEST(RdpConfigTest, SecurityIdentityAndSessionSettings) {
    Settings st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_TRUE(rdp::connector_config(st.s, sample("CORP"), "/tmp/qarn-private"));
    struct Flag {
        size_t id;
        bool value;
        const char* name;
    } flags[] = {
        {FreeRDP_TlsSecurity, true, "TLS"},
        {FreeRDP_NlaSecurity, true, "NLA"},
        {FreeRDP_RdpSecurity, false, "standard RDP security"},
        {FreeRDP_ExternalCertificateManagement, true, "certificates checked by us"},
        {FreeRDP_AutoReconnectionEnabled, false, "auto-reconnect"},
        {FreeRDP_AutoLogonEnabled, false, "auto-logon"},
        {FreeRDP_SupportGraphicsPipeline, false, "graphics pipeline"},
        {FreeRDP_SupportMultitransport, false, "multitransport"},
        {FreeRDP_CompressionEnabled, true, "bulk compression"},
    };
    for (const auto& f : flags) EXPECT_EQ(freerdp_settings_get_bool(st.s, f.id) == TRUE, f.value) << f.name;
    struct Number {
        size_t id;
        UINT32 value;
        const char* name;
    } numbers[] = {
        {FreeRDP_DesktopWidth, 1600, "width"},
        {FreeRDP_DesktopHeight, 900, "height"},
        {FreeRDP_ColorDepth, 32, "colour depth"},
        {FreeRDP_PerformanceFlags, 0x86, "performance flags"},
        {FreeRDP_CompressionLevel, 3, "RDP 6.1 compression"},
        {FreeRDP_KeyboardType, 4, "keyboard type"},
        {FreeRDP_KeyboardFunctionKey, 12, "function keys"},
        {FreeRDP_ConnectionType, 6, "LAN"},
        {FreeRDP_OsMajorType, 4, "UNIX"},
        {FreeRDP_ClientBuild, 0, "client build"},
    };
    for (const auto& n : numbers) EXPECT_EQ(freerdp_settings_get_uint32(st.s, n.id), n.value) << n.name;
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ClientHostname), "qarnview");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ClientDir), "C:\\Windows\\System32\\mstscax.dll");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ConfigPath), "/tmp/qarn-private");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Username), "alice");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Domain), "CORP");
    const TIME_ZONE_INFORMATION* tz = st.s->ClientTimeZone;
    ASSERT_NE(tz, nullptr);
    const TIME_ZONE_INFORMATION zero{};
    EXPECT_EQ(std::memcmp(tz, &zero, sizeof zero), 0) << "the local time zone went to the server";

    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Password), "s3cret");
    rdp::wipe_password(st.s);
    EXPECT_EQ(freerdp_settings_get_string(st.s, FreeRDP_Password), nullptr);
}

TEST(RdpConfigTest, EmptyDomainIsNoDomain) {
    for (auto domain : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Settings st;
        ASSERT_TRUE(rdp::connector_config(st.s, sample(domain), "/tmp/qarn-private"));
        EXPECT_EQ(freerdp_settings_get_string(st.s, FreeRDP_Domain), nullptr);
    }
}

} // namespace
