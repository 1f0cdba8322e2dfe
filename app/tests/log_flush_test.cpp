#include "support/echo_session.hpp"
#include "support/temp_dir.hpp"
#include "tools/log_flush.hpp"

#include <gtest/gtest.h>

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

} // namespace
