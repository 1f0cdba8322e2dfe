/*
 * Runs the background log flush on real session logs in a temp folder, with a 20 ms interval so
 * that a test need not wait long. Each test first starts a log and leaves text pending in the
 * shared, lock-guarded set, then starts the flush and polls a file for the outcome. One looks for
 * the pending text in the log itself; the other makes the write fail and looks for the report on
 * standard output.
 */
#include "support/echo_session.hpp"
#include "support/temp_dir.hpp"
#include "runtime/log.hpp"
#include "tools/log_flush.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {


TEST(LogFlushTest, PendingTextReachesTheFileWithoutAnyCommand) {
    TempDir tmp;
    auto logs = make_shared_guarded<session_log::LogSet>();
    const auto today = session_log::local_today();
    auto path = logs->lock()->start("k", "web", tmp.path, today, "2026-01-01 00:00:00");
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(logs->lock()->append("k", "pending line\r\n", today).ok());
    EXPECT_EQ(slurp(path.value()).find("pending line"), std::string::npos); // below the threshold: held
    ASSERT_TRUE(start_log_flush(logs, std::chrono::milliseconds(20)).ok());
    EXPECT_TRUE(wait_until([&] { return slurp(path.value()).find("pending line") != std::string::npos; }));
}

TEST(LogFlushTest, AFailingLogIsReportedWithItsKeyAndWholeChain) {
    TempDir tmp;
    auto logs = make_shared_guarded<session_log::LogSet>();
    const auto today = session_log::local_today();
    const std::filesystem::path dir = tmp.path / "logs";
    ASSERT_TRUE(logs->lock()->start("tab-7", "web", dir, today, "2026-01-01 00:00:00").ok());
    ASSERT_TRUE(logs->lock()->append("tab-7", "pending\n", today).ok());
    // A file where the folder should be made again.
    std::filesystem::remove_all(dir);
    { std::ofstream(dir) << "x"; }
    // Flushing by hand gives the exact error chain to expect. The failed log stays in the set, so
    // the thread meets the same error again and reports it.
    auto failures = logs->lock()->flush_all();
    ASSERT_EQ(failures.size(), 1u);
    const std::string expected = "qarn_app_lib::tools: log da sessão tab-7: " + chain_text(failures[0].second);

    // The diagnostic log writes to standard output: a file stands in for it.
    const auto out = tmp.path / "stdout";
    // Text still buffered from earlier output would otherwise end up in the file once descriptor 1
    // is switched.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    log::install(log::Filter::parse("qarn_app_lib::tools=warn"), log::Color::Never);
    ASSERT_TRUE(start_log_flush(logs, std::chrono::milliseconds(20)).ok());
    // The result is kept and checked only after descriptor 1 is restored, so that a failure
    // message reaches the real output.
    const bool seen = wait_until([&] { return slurp(out).find(expected) != std::string::npos; });
    (void)logs->lock()->close("tab-7"); // the thread has nothing more to report
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_TRUE(seen) << slurp(out) << "\nexpected: " << expected;
}

} // namespace
