// Commands that wait on a peer hold no thread that other commands share:
// SFTP listings that a server never answers and MCP commands that run for
// half a minute leave local_shells answering at once. And a command's job
// that ends by an exception, or drops its answer, still answers its call.
#include "mcp/tool_call.hpp"
#include "sftp/quirky_sftp.hpp"
#include "sshd/sshd.hpp"
#include "support/agent_fixture.hpp"

#include <unistd.h>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHeldListings = 64;
constexpr int kHeldCommands = 32;
constexpr const char* kTargetId = "21111111-1111-4111-8111-111111111111";

class CommandThreadsTest : public AgentFixture {
  protected:
    void open_session(const test::Sshd& server) {
        session = open_ssh(server, kTargetId, "target");
        ASSERT_FALSE(session.empty());
    }
    void TearDown() override {
        if (!session.empty()) {
            ReplyRecorder rec;
            dispatcher->handle_invoke(services, "session_close", nlohmann::json{{"sessionId", session}}.dump(),
                                      rec.reply());
        }
        // Every call still in flight answers before the services go.
        EXPECT_TRUE(services.pump_until([&] { return in_flight() == 0; }, 60s));
        AgentFixture::TearDown();
    }
    std::size_t in_flight() {
        std::size_t n = 0;
        for (auto& r : m_recorders) n += r.all().empty();
        return n;
    }
    void invoke(const std::string& cmd, const nlohmann::json& args) {
        m_recorders.emplace_back();
        EXPECT_TRUE(dispatcher->handle_invoke(services, cmd, args.dump(), m_recorders.back().reply()));
    }
    // local_shells, answered within `limit` while everything else waits.
    void expect_local_shells_within(std::chrono::milliseconds limit) {
        ReplyRecorder rec;
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(dispatcher->handle_invoke(services, "local_shells", "{}", rec.reply()));
        EXPECT_TRUE(services.pump_until([&] { return !rec.all().empty(); }, limit))
            << "local_shells waited for a thread";
        auto only = rec.only();
        ASSERT_TRUE(only.has_value());
        EXPECT_TRUE(only->ok) << only->json;
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
    }

    std::string session;

  private:
    std::deque<ReplyRecorder> m_recorders;
};

TEST_F(CommandThreadsTest, ListingsThatAServerNeverAnswersLeaveOtherCommandsAnswering) {
    std::string why;
    auto server = test::QuirkySftp::start({.withhold_readdir = true}, &why);
    ASSERT_TRUE(server) << why;
    open_session(server->sshd());
    for (int i = 0; i < kHeldListings; ++i) invoke("sftp_list", {{"sessionId", session}, {"path", "/"}});
    // Every listing has reached its directory read and waits for the answer.
    ASSERT_TRUE(server->wait_count("withheld", kHeldListings, 30s)) << server->count("withheld");
    EXPECT_EQ(in_flight(), static_cast<std::size_t>(kHeldListings));
    expect_local_shells_within(1s);
}

TEST_F(CommandThreadsTest, LongMcpCommandsLeaveOtherCommandsAnswering) {
    std::string why;
    auto server = test::Sshd::start({}, &why); // its MaxSessions leaves room for a channel per command
    ASSERT_TRUE(server) << why;
    open_session(*server);
    set_mode(copilot::ApprovalMode::Auto);
    // Shared with the calls, which may answer after a failed assertion.
    struct Results {
        std::mutex mutex;
        std::vector<agent::ToolResult> done;
        std::size_t size() {
            std::lock_guard lock(mutex);
            return done.size();
        }
    };
    auto results = std::make_shared<Results>();
    std::vector<std::shared_ptr<runtime::StopSignal>> abandons;
    // A marker in the command line tells these sleeps from any other.
    std::string command = "sleep 30; echo qarn-held-" + std::to_string(::getpid());
    for (int i = 0; i < kHeldCommands; ++i) {
        abandons.push_back(std::make_shared<runtime::StopSignal>());
        app::mcp::mcp_call(handle(), "run_command",
                           json::Json::parse(nlohmann::json{{"command", command}, {"session_id", session}}.dump()),
                           abandons.back(), [results](agent::ToolResult r) {
                               std::lock_guard lock(results->mutex);
                               results->done.push_back(std::move(r));
                           });
    }
    // "[d]" keeps the pattern from matching the shell that runs pgrep.
    auto running = [&] {
        return std::stoi("0" + test::command_output("pgrep -c -f 'qarn-hel[d]-" + std::to_string(::getpid()) + "'"));
    };
    ASSERT_TRUE(wait_until([&] { return running() >= kHeldCommands; }, 20s)) << running();
    EXPECT_EQ(results->size(), 0u);
    expect_local_shells_within(1s);
    for (auto& a : abandons) a->raise();
    ASSERT_TRUE(wait_until([&] { return results->size() == kHeldCommands; }, 10s));
    std::lock_guard lock(results->mutex);
    for (const auto& r : results->done) EXPECT_TRUE(r.is_error);
}

// The answers a Later sent, from any thread.
struct Sent {
    std::mutex mutex;
    std::vector<app::Answer> answers;
    app::Later later() {
        return app::Later([this](app::Answer a) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(a));
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

using Runner = void (app::Later::*)(std::function<app::Answer()>) const;
struct JobCase {
    const char* name;
    Runner run;
};
void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class LaterJobTest : public ::testing::TestWithParam<JobCase> {};

TEST_P(LaterJobTest, AnExceptionInTheJobAnswersItsTextOnce) {
    Sent sent;
    (sent.later().*GetParam().run)([]() -> app::Answer { throw std::runtime_error("listing exploded"); });
    ASSERT_TRUE(wait_until([&] { return sent.count() == 1; }));
    std::lock_guard lock(sent.mutex);
    const app::Answer& a = sent.answers.front();
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(nlohmann::json::parse(a.json()), nlohmann::json::parse(R"({"parts":[{"text":"listing exploded"}]})"));
}

TEST_P(LaterJobTest, TheJobsAnswerIsTheCallsAnswer) {
    Sent sent;
    (sent.later().*GetParam().run)([] { return app::Answer::value("42"); });
    ASSERT_TRUE(wait_until([&] { return sent.count() == 1; }));
    std::lock_guard lock(sent.mutex);
    EXPECT_TRUE(sent.answers.front().ok());
    EXPECT_EQ(sent.answers.front().json(), "42");
}

INSTANTIATE_TEST_SUITE_P(Jobs, LaterJobTest,
                         ::testing::Values(JobCase{"Fiber", &app::Later::in_fiber},
                                           JobCase{"BlockingPool", &app::Later::on_blocking_pool}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaterTest, OnlyTheFirstAnswerCountsAndADroppedCallIsAnsweredAllTheSame) {
    Sent sent;
    {
        app::Later later = sent.later();
        app::Later copy = later;
        later.answer(app::Answer::value("1"));
        copy.answer(app::Answer::value("2"));
    }
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_EQ(sent.answers.front().json(), "1");
    { app::Later dropped = sent.later(); }
    ASSERT_EQ(sent.count(), 2u);
    EXPECT_FALSE(sent.answers.back().ok());
    EXPECT_NE(sent.answers.back().json().find("the command ended without an answer"), std::string::npos);
}

} // namespace
} // namespace qarn::testing
