// The local MCP server under load: tools/list round trips over keep-alive
// connections from 8 concurrent clients (p50 and p99 in milliseconds), and
// the process's thread count while 100 tools/call requests wait for the
// user's approval at once (each waits in the real approval gate, then is
// denied through the same path as agent_approve).
#include "lib/agent_gate.hpp"
#include "lib/copilot_state.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/tool_call.hpp"
#include "sshd/sshd.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr int kRoundTrips = 2000; // per client
constexpr int kWaiting = 100;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class BenchServices : public shell::Services {
  public:
    // Approval requests reach the benchmark here rather than through a dialog. The id is cut out
    // of the JSON text without parsing it: 13 is the length of the key with its quotes, colon and
    // opening quote, and 36 that of a UUID in text form.
    void emit(const std::string& name, std::string payload) override {
        if (name != "agent-approval") return;
        std::size_t at = payload.find("\"requestId\":\"");
        {
            // The lock ends with this block, so a woken waiter does not run straight into a mutex
            // still held by the notifier.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(payload.substr(at + 13, 36));
        }
        m_cv.notify_all();
    }
    shell::ChannelPtr channel(std::string_view) override { return nullptr; }
    // Runs the function at once on the calling thread, since the benchmark has no GUI loop to
    // queue it on.
    void post(std::function<void()> fn) override { fn(); }
    Result<void> open_folder(const std::filesystem::path&) override { return ok(); }
    std::string version() const override { return QARN_APP_VERSION; }

    // Returns a copy of the ids in order of arrival. After 60 seconds it gives up and returns what
    // has come, so the result can hold fewer than n.
    std::vector<std::string> wait_requests(std::size_t n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_requests.size() >= n; });
        return m_requests;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_requests;
};

// Only builds the request text; the callers send it, so one string serves every round trip.
std::string post(std::string_view body) {
    return http_request("POST", "/mcp",
                        {"Content-Type: application/json", std::string("Authorization: Bearer ") + kToken}, body);
}

// Nearest rank on a sorted copy; v must not be empty, as size() - 1 would wrap. With 16000 samples
// and p = 0.99, 15839.01 + 0.5 truncates to index 15839.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Linux lists each thread of the process as a directory under /proc/self/task.
int thread_count() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory();
    return n;
}

} // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / ("qarn-mcp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto copilot = CopilotState::open(dir);
    auto app = std::make_shared<AppState>(
        Store(dir / "connections.json"), KnownHosts(dir / "known_hosts.json"), KnownHosts(dir / "rdp_trust.json"),
        vault::VaultManager::with_kdf(dir / "vault.bin", std::string("none"), vault::KdfParams{8, 1, 1}));
    const std::uint16_t port = test::free_loopback_port();
    // These settings must be in place before mcp::apply below. Ask is what makes the later
    // run_command calls wait for an answer.
    copilot->change([&](Settings& s) {
        s.mcp_enabled = true;
        s.mcp_port = port;
        s.mcp_token = kToken;
        s.approval = copilot::ApprovalMode::Ask;
    });
    // Declared before the handle, which keeps a raw pointer to it.
    BenchServices services;
    AgentHandle handle{app, copilot, &services, {}};
    mcp::apply(mcp::mcp_host(handle));
    if (!copilot->mcp_state.lock()->stop) {
        std::fprintf(stderr, "the server did not start on port %u\n", port);
        return 1;
    }

    // Round trips over keep-alive connections.
    std::vector<std::vector<double>> times(kClients);
    std::vector<std::thread> clients;
    const std::string list = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Connecting happens before the first clock reading, so it is not in the figures.
            RawHttp client(port);
            for (int i = 0; i < kRoundTrips; ++i) {
                auto t0 = Clock::now();
                client.send(list);
                auto reply = client.read();
                if (!reply || reply->status != 200) std::abort();
                times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : clients)
        t.join();
    std::vector<double> all;
    for (auto& v : times)
        all.insert(all.end(), v.begin(), v.end());
    std::printf("tools/list round trip, %d keep-alive clients x %d: p50 %.3f ms, p99 %.3f ms\n", kClients, kRoundTrips,
                percentile(all, 0.50), percentile(all, 0.99));

    // Calls waiting for approval at once.
    const int before = thread_count();
    std::vector<std::unique_ptr<RawHttp>> waiting;
    const std::string call = post(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"rm -rf /tmp/x"}}})");
    // All calls are sent from this thread without reading a reply, so the waiting clients add no
    // threads of their own to the count.
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<RawHttp>(port));
        waiting.back()->send(call);
    }
    auto requests = services.wait_requests(kWaiting);
    const int during = thread_count();
    std::printf("threads: %d before, %d with %zu calls waiting for approval (%zu pending approvals)\n", before, during,
                requests.size(), copilot->approvals.lock()->size());
    auto t0 = Clock::now();
    // Ids are in order of arrival, not of connection, which does no harm as every call gets the
    // same denial.
    for (const auto& id : requests)
        answer_approval(*copilot, Uuid::parse(id).value(), false);
    int denied = 0;
    for (auto& c : waiting) {
        auto reply = c->read();
        // A missing reply or another text adds 0, and the exit code then reports failure.
        denied += reply && reply->body.find("The user denied this action.") != std::string::npos;
    }
    std::printf("%d calls denied and answered in %.1f ms\n", denied,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    // The server is switched off through the same settings and apply step before its directory is
    // removed.
    copilot->change([](Settings& s) { s.mcp_enabled = false; });
    mcp::apply(mcp::mcp_host(handle));
    std::filesystem::remove_all(dir);
    return denied == kWaiting ? 0 : 1;
}
