// What the FreeRDP settings of an attempt hold after connector_config, and
// that the password leaves them again.
#include "rdp/config.hpp"
#include "rdp/config_folder.hpp"
#include "test_support.hpp"

#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <fstream>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace qarn;

namespace {

// Owns one FreeRDP settings object and frees it at the end of the scope, also when a failed ASSERT
// leaves the test early.
struct Settings {
    rdpSettings* s = freerdp_settings_new(0);
    ~Settings() { freerdp_settings_free(s); }
};

// The domain is the argument because it is what the tests vary. Width and height differ, so
// swapping them would show.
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
    // `name` is there for the failure message, which would otherwise show only two booleans.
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
        {FreeRDP_AutoLogonEnabled, true, "auto-logon with a password"},
        {FreeRDP_SupportGraphicsPipeline, false, "graphics pipeline"},
        {FreeRDP_SupportMultitransport, false, "multitransport"},
        {FreeRDP_CompressionEnabled, true, "bulk compression"},
    };
    for (const auto& f : flags) EXPECT_EQ(freerdp_settings_get_bool(st.s, f.id) == TRUE, f.value) << f.name;
    // Apart from the flags because FreeRDP reads each type of setting through its own getter, and
    // an id has to match the getter's type.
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
        {FreeRDP_ClientBuild, 18363, "client build, as FreeRDP's own client"},
    };
    for (const auto& n : numbers) EXPECT_EQ(freerdp_settings_get_uint32(st.s, n.id), n.value) << n.name;
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ClientHostname), "qarnview");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ClientDir), "C:\\Windows\\System32\\mstscax.dll");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_ConfigPath), "/tmp/qarn-private");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Username), "alice");
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Domain), "CORP");
    const TIME_ZONE_INFORMATION* tz = st.s->ClientTimeZone;
    ASSERT_NE(tz, nullptr);
    // Compared byte by byte with an all-zero structure, so a bias, a zone name or a changeover
    // date taken from this machine would show.
    const TIME_ZONE_INFORMATION zero{};
    EXPECT_EQ(std::memcmp(tz, &zero, sizeof zero), 0) << "the local time zone went to the server";

    // Checked before the wipe, so the null afterwards proves that wipe_password removed it and not
    // that it was never set.
    EXPECT_STREQ(freerdp_settings_get_string(st.s, FreeRDP_Password), "s3cret");
    rdp::wipe_password(st.s);
    EXPECT_EQ(freerdp_settings_get_string(st.s, FreeRDP_Password), nullptr);
}

TEST(RdpConfigTest, NoAutoLogonWithoutAPassword) {
    Settings st;
    auto p = sample("CORP");
    // Only the password differs from the sample above, so it alone decides about auto-logon.
    p.password = Secret();
    ASSERT_TRUE(rdp::connector_config(st.s, p, "/tmp/qarn-private"));
    EXPECT_FALSE(freerdp_settings_get_bool(st.s, FreeRDP_AutoLogonEnabled));
}

TEST(RdpConfigTest, EmptyDomainIsNoDomain) {
    // An absent domain and an empty one must both end as a null setting, not as an empty string.
    for (auto domain : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Settings st;
        ASSERT_TRUE(rdp::connector_config(st.s, sample(domain), "/tmp/qarn-private"));
        EXPECT_EQ(freerdp_settings_get_string(st.s, FreeRDP_Domain), nullptr);
    }
}

// The folders of processes that are gone go, whatever else sits in the
// temporary directory stays.
TEST(RdpConfigFolderTest, StaleFoldersOfDeadProcessesAreRemoved) {
    namespace fs = std::filesystem;
    // The cleaning gets this directory instead of the system's temporary one, so it cannot touch
    // the folders of running programs.
    test::TempDir temp;
    // A child that exits at once gives a process id that has just gone out of use. It has to be
    // waited for as well: until then it is a zombie and its id still counts as existing.
    pid_t dead = ::fork();
    // _exit leaves without running the exit handlers or flushing the output buffers copied from
    // the test process.
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead), mine = std::to_string(::getpid());
    // Sets both the access and the modification time back by two days.
    auto old = [](const fs::path& p) {
        utimbuf times{::time(nullptr) - 2 * 86400, ::time(nullptr) - 2 * 86400};
        ::utime(p.c_str(), &times);
    };
    // A folder named after a dead process goes even when it was made just now; age decides only
    // for the older names without a process id, as the pair ending in X8 and X7 shows. Links and
    // plain files stay even with a dead id in the name, and so does the name that ends in eight
    // characters where the accepted ones have six.
    struct Row {
        std::string name;
        enum { Dir, OldDir, File, Link } kind;
        bool removed;
    } rows[] = {
        {"qarn-rdp-" + gone + "-a1B2c3", Row::Dir, true},
        {"qarn-rdp-" + mine + "-a1B2c3", Row::Dir, false},
        {"qarn-rdp-1-a1B2c3", Row::Dir, false},        // a live process
        {"qarn-rdp-Zz9yX8", Row::OldDir, true},        // the older naming, untouched for days
        {"qarn-rdp-Zz9yX7", Row::Dir, false},          // the older naming, in use today
        {"qarn-rdp-" + gone + "-link01", Row::Link, false},
        {"qarn-rdp-" + gone + "-file01", Row::File, false},
        {"qarn-rdpserver-a1B2c3", Row::OldDir, false}, // another program's
        {"qarn-rdp-bench-" + gone, Row::OldDir, false},
        {"qarn-rdp-" + gone + "-toolong7", Row::OldDir, false},
    };
    fs::create_directory(temp.path / "target");
    for (const auto& r : rows) {
        fs::path p = temp.path / r.name;
        if (r.kind == Row::Link) fs::create_directory_symlink(temp.path / "target", p);
        else if (r.kind == Row::File) std::ofstream(p.string()) << "x";
        else fs::create_directory(p);
        // With a file inside, the folder can be removed only together with its contents.
        if (r.kind == Row::Dir || r.kind == Row::OldDir) std::ofstream((p / "inside").string()) << "x";
        // Must come last, because creating the file inside sets the folder's modification time to
        // now.
        if (r.kind == Row::OldDir) old(p);
    }
    // The folder of the dead process and the old one without an id.
    EXPECT_EQ(rdp::clean_stale_config_folders(temp.path), 2);
    // symlink_status looks at the link itself, so the link's own survival is tested and not that
    // of its target.
    for (const auto& r : rows) EXPECT_EQ(fs::exists(fs::symlink_status(temp.path / r.name)), !r.removed) << r.name;
    // The link must not have been followed to the directory behind it.
    EXPECT_TRUE(fs::exists(temp.path / "target"));

    auto made = rdp::make_config_folder(temp.path);
    ASSERT_TRUE(made.ok());
    // The new folder carries this process's id, which is what keeps it from being taken for stale
    // while the process lives.
    EXPECT_EQ(made->filename().string().rfind("qarn-rdp-" + mine + "-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits: full access
    // for the owner and none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
