/*
 * Checks how the app's start builds its state: which data folder it picks from the XDG and home
 * values, what setup_app registers and writes, and how it stops on a damaged file. The fixture
 * points the data folder at a temporary directory, so a test places its files there first, calls
 * setup(), and then looks at the registry and the disk. The last test starts the real executable
 * instead and judges it by its exit status and stderr.
 */
#include "lib/app_state.hpp"
#include "lib/setup.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "tools/tools_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;
namespace fs = std::filesystem;

namespace {


// The parent folders are made first because the data folder does not exist before setup runs, and
// an ofstream creates no folders. The temporary stream closes at the end of its statement, so the
// text is in the file when this returns.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// nullopt is an unset value and "" a set but empty one; the table below expects the home folder to
// be used for both.
struct DirCase {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class DataDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(DataDirTest, FollowsXdgDataHomeThenHome) {
    auto dir = app_data_dir({GetParam().xdg, GetParam().home});
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), fs::path(GetParam().expected));
}

// An XDG path counts only when it is absolute: "/x/data" gives "/x/data/com.qarnvale.app", while
// "rel/data" falls back to "/home/u/.local/share/com.qarnvale.app". The row names become test
// names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, DataDirTest,
    ::testing::Values(DirCase{"AbsoluteXdg", "/x/data", "/home/u", "/x/data/com.qarnvale.app"},
                      DirCase{"RelativeXdgIgnored", "rel/data", "/home/u", "/home/u/.local/share/com.qarnvale.app"},
                      DirCase{"EmptyXdgIgnored", "", "/home/u", "/home/u/.local/share/com.qarnvale.app"},
                      DirCase{"NoXdg", std::nullopt, "/home/u", "/home/u/.local/share/com.qarnvale.app"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataDirTest, WithoutHomeTheAccountsHomeIsUsed) {
    auto dir = app_data_dir({std::nullopt, std::nullopt});
    ASSERT_TRUE(dir.ok()); // tests run as a user with a passwd entry
    // The rest of the path depends on the account running the tests, so only the last component is
    // compared.
    EXPECT_EQ(dir.value().filename(), "com.qarnvale.app");
}

class SetupTest : public ::testing::Test {
protected:
    // The vault starts without probing the desktop secret store: the tests
    // of the vault cover that probe on a private bus.
    Result<void> setup() { return setup_app(states, services, {tmp.path.string(), "/nonexistent"}, test_vault); }

    // Declared before dir, whose initialiser reads tmp.path, and destroyed after the states that
    // use the folder.
    TempDir tmp;
    fs::path dir = tmp.path / "com.qarnvale.app";
    States states;
    FakeServices services;
};

TEST_F(SetupTest, FirstStartRegistersEmptyStatesAndLeavesAPrivateDataFolder) {
    ASSERT_TRUE(setup().ok());
    auto app = states.get<AppState>();
    auto tools = states.get<ToolsState>();
    ASSERT_TRUE(app && tools);
    EXPECT_TRUE(app->store.lock()->tree().connections.empty());
    EXPECT_TRUE(app->known_hosts->lock()->entries().empty());
    EXPECT_TRUE(app->rdp_trust->lock()->entries().empty());
    EXPECT_TRUE(tools->snippets.lock()->items().empty());
    EXPECT_EQ(app->vault.lock()->status(), vault::VaultStatus::Missing);
    EXPECT_EQ(tools->default_log_dir(), dir / "logs");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(dir / "logs")); // only named
    // The assistant's settings are written back at every start: the only file.
    std::vector<std::string> names;
    // The iterator lists folders as well as files, so the exact comparison also fails on an
    // unexpected subfolder.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"copilot-settings.json"});
    ASSERT_EQ(::stat((dir / "copilot-settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, SnippetsFileWithAnEmptyArrayAndALineFeedLoads) {
    // White space after the value is accepted, unlike the "[]x" row of the failure table.
    put(dir / "snippets.json", "[]\n");
    ASSERT_TRUE(setup().ok());
    EXPECT_TRUE(states.get<ToolsState>()->snippets.lock()->items().empty());
}

struct BadFile {
    const char* name;
    const char* file;
    const char* content; // nullptr: a folder in the file's place
    const char* code;
    bool app_state_registered; // the failing step comes after AppState
};
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// SetupTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SetupFailureTest : public SetupTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(SetupFailureTest, StopsWithTheFileKeyAndPathAndLeavesTheFileUntouched) {
    const fs::path file = dir / GetParam().file;
    // A folder in the file's place cannot be read as a file even by root, whom permission bits
    // would not stop.
    if (GetParam().content)
        put(file, GetParam().content);
    else
        fs::create_directories(file / "x");
    auto r = setup();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), std::string(GetParam().code) + " path=" + file.string());
    if (GetParam().content) {
        EXPECT_EQ(slurp(file), GetParam().content);
    }
    // The connections, known hosts and RDP trust rows fail before AppState is registered, the
    // snippets rows after it. ToolsState is absent in both cases.
    EXPECT_EQ(states.get<AppState>() != nullptr, GetParam().app_state_registered);
    EXPECT_EQ(states.get<ToolsState>(), nullptr);
}

// Valid JSON of the wrong shape, such as {"a":1} for the trust file, counts as a parse failure
// too. An empty snippets file is also refused, whereas a first start without one succeeds.
INSTANTIATE_TEST_SUITE_P(
    Files, SetupFailureTest,
    ::testing::Values(BadFile{"ConnectionsOnlyABrace", "connections.json", "{", "file.parse", false},
                      BadFile{"ConnectionsUnreadable", "connections.json", nullptr, "file.read", false},
                      BadFile{"KnownHostsCorrupt", "known_hosts.json", "[", "file.parse", false},
                      BadFile{"RdpTrustCorrupt", "rdp_trust.json", "{\"a\":1}", "file.parse", false},
                      BadFile{"SnippetsTrailingText", "snippets.json", "[]x", "file.parse", true},
                      BadFile{"SnippetsEmptyFile", "snippets.json", "", "file.parse", true},
                      BadFile{"SnippetsObject", "snippets.json", "{}", "file.parse", true},
                      BadFile{"SnippetsUnreadable", "snippets.json", nullptr, "file.read", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The real executable: a damaged tree file stops the start with the fatal
// text and leaves the file as it was.
TEST(AppBinaryTest, CorruptConnectionsFileStopsTheStart) {
    TempDir tmp;
    const fs::path file = tmp.path / "com.qarnvale.app" / "connections.json";
    put(file, "{");
    const fs::path err = tmp.path / "stderr.txt";
    // The bus address leads nowhere, which keeps the desktop's real session bus out of the test,
    // and xvfb-run -a picks a free display number.
    const std::string cmd = "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent XDG_DATA_HOME=" + tmp.path.string() + " xvfb-run -a " + QARN_APP_BINARY +
                            " >/dev/null 2>" + err.string();
    const int status = std::system(cmd.c_str());
    // system() returns a wait status, and WEXITSTATUS means something only after WIFEXITED holds.
    // A missing xvfb-run would also give a nonzero exit, so the message is checked as well.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(slurp(err).find("Failed to setup app: error encountered during setup hook: file.parse path=" +
                              file.string()),
              std::string::npos)
        << slurp(err);
    EXPECT_EQ(slurp(file), "{");
}

} // namespace
