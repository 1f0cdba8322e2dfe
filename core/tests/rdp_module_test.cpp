// Finding and loading the remote desktop library (libqarn_rdp.so): which
// candidates are used, and the failures a missing, foreign or mismatched
// file gives instead of a crash.
#include "rdp/module.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>


namespace qarn {
namespace {

namespace fs = std::filesystem;

// The C library's file, a real shared object without our symbols.
fs::path libc_path() {
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    return info.dli_fname;
}

class RdpModule : public ::testing::Test {
  protected:
    void SetUp() override { test::spit(m_dir / "text.so", "not a library\n"); }
    test::TempDir m_temp;
    const fs::path m_dir = m_temp.path;
};

TEST_F(RdpModule, RefusesEveryCandidateThatIsNotTheLibrary) {
    struct Case {
        const char* name;
        std::vector<fs::path> candidates;
        std::vector<std::string> causes; // each in the cause's text
    };
    const fs::path missing = m_dir / "missing" / rdp::detail::kModuleFile;
    const std::vector<Case> cases{
        {"nowhere to look", {}, {"no place to look for libqarn_rdp.so"}},
        {"missing file", {missing}, {missing.string() + ": no such file"}},
        {"not an ELF file", {m_dir / "text.so"}, {(m_dir / "text.so").string()}},
        {"a library without the entry", {libc_path()}, {libc_path().string() + ": not the remote desktop library"}},
        {"another build's library", {QARN_RDP_OTHER_BUILD},
         {std::string(QARN_RDP_OTHER_BUILD) + ": built for interface -1, this program needs 1"}},
        {"each reason in order", {missing, m_dir / "text.so"},
         {missing.string() + ": no such file; " + (m_dir / "text.so").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rdp::detail::load_module(c.candidates);
        ASSERT_FALSE(r);
        AnyError e = std::move(r).take_error();
        ASSERT_NE(e.user(), nullptr) << chain_text(e);
        EXPECT_STREQ(e.user()->code(), "rdp.unavailable");
        ASSERT_NE(e.cause(), nullptr);
        for (const auto& text : c.causes) EXPECT_NE(e.cause()->display().find(text), std::string::npos) << chain_text(e);
    }
}

TEST_F(RdpModule, TakesTheFirstCandidateThatLoads) {
    // This executable links the library, so every way to it gives its entry.
    auto* linked = reinterpret_cast<rdp::detail::DesktopThread>(dlsym(RTLD_DEFAULT, rdp::detail::kModuleEntry));
    ASSERT_NE(linked, nullptr);
    auto r = rdp::detail::load_module({m_dir / "missing.so", m_dir / "text.so", QARN_RDP_MODULE});
    ASSERT_TRUE(r) << chain_text(std::move(r).take_error());
    EXPECT_EQ(*r, linked);
    auto process = rdp::detail::desktop_module();
    ASSERT_TRUE(process) << chain_text(std::move(process).take_error());
    EXPECT_EQ(*process, linked);
}

TEST(RdpModuleCandidates, LookBesideTheExecutableThenInItsLibFolder) {
    fs::path exe = fs::read_symlink("/proc/self/exe");
    auto candidates = rdp::detail::module_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], exe.parent_path() / "libqarn_rdp.so");
    EXPECT_EQ(candidates[1], exe.parent_path().parent_path() / "lib/qarn/libqarn_rdp.so");
}

} // namespace
} // namespace qarn
