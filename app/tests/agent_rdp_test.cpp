// The remote-desktop tools against FreeRDP's shadow server: the picture
// handed to the model, its scale in the session's metadata, and a click
// that lands where that scale says (the pointer as xdotool reads it on the
// server's display).
#include "rdp/shadow.hpp"
#include "sshd/sshd.hpp"
#include "support/agent_fixture.hpp"
#include "support/frames.hpp"

#include <algorithm>

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDesk = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";

class AgentRdpTest : public AgentFixture {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // Wider than 1,440 pixels: pictures are shrunk by 2.
        s_server = test::ShadowServer::start(test::ShadowSecurity::Nla, &why, {true, 2000, 1000}).release();
        ASSERT_NE(s_server, nullptr) << why;
    }
    static void TearDownTestSuite() { delete s_server; }
    void SetUp() override {
        AgentFixture::SetUp();
        Connection c = make_connection(kDesk, "desk", Protocol::Rdp);
        c.host = "127.0.0.1";
        c.port = s_server->port();
        c.username = test::ShadowServer::user();
        c.rdp.domain = std::string();
        add_connection(c);
        std::string args = std::string(R"({"connectionId":")") + kDesk + R"(","secret":)" +
                           nlohmann::json(test::ShadowServer::password()).dump() +
                           R"(,"remember":false,"width":null,"height":null,"onEvent":")" + services.add_channel(ch) +
                           R"(","acceptNewCertificate":null})";
        auto r = call("rdp_open", args);
        ASSERT_TRUE(r.ok) << r.json;
        id = nlohmann::json::parse(r.json).get<std::string>();
        // The desktop has an image once its first frame went out.
        ASSERT_TRUE(wait_until(
            [&] {
                auto f = frames_of(*ch);
                return std::any_of(f.begin(), f.end(), [](const Frame& x) { return x.tag == 7; });
            },
            30s));
    }
    void TearDown() override {
        if (!id.empty()) call("session_close", nlohmann::json{{"sessionId", id}}.dump());
    }
    std::string pointer() {
        return test::command_output("DISPLAY=" + s_server->display() + " xdotool getmouselocation --shell 2>/dev/null");
    }

    static test::ShadowServer* s_server;
    std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
    std::string id;
};
test::ShadowServer* AgentRdpTest::s_server = nullptr;

TEST_F(AgentRdpTest, ScreenshotThenAClickWhereTheScaleSays) {
    auto shot = run_now(tool("read_screen"), uuid(id));
    ASSERT_TRUE(shot.ok()) << shot.error().debug();
    ASSERT_EQ(shot->size(), 2u);
    EXPECT_EQ(std::get<agent::TextContent>(shot.value()[0]).text,
              "Screenshot 1000x500 px. Use these pixel coordinates with the rdp_* tools.");
    const auto& image = std::get<agent::ImageContent>(shot.value()[1]);
    EXPECT_EQ(image.mime, "image/png");
    EXPECT_EQ(image.data.rfind("iVBORw0KGgo", 0), 0u); // the PNG signature in Base64
    EXPECT_EQ(state->metas->lock()->at(uuid(id)).scale, 0.5f);
    EXPECT_EQ(app::display_output(shot.value()),
              "Screenshot 1000x500 px. Use these pixel coordinates with the rdp_* tools.\n[screenshot]");

    auto click = run_now(tool("rdp_click", {{"x", 100}, {"y", 37}}), uuid(id));
    ASSERT_TRUE(click.ok()) << click.error().debug();
    ASSERT_EQ(click->size(), 3u);
    EXPECT_EQ(std::get<agent::TextContent>(click.value()[0]).text, "Done. Current screen:");
    EXPECT_TRUE(std::holds_alternative<agent::ImageContent>(click.value()[2]));
    EXPECT_TRUE(wait_until([&] { return pointer().find("X=200\nY=74\n") != std::string::npos; }, 20s)) << pointer();

    // A stopped wait ends at once; a closed desktop is no session any more.
    runtime::StopSignal stop;
    stop.raise();
    EXPECT_FALSE(run_now(tool("rdp_move", {{"x", 1}, {"y", 1}}), uuid(id), &stop).ok());
    call("session_close", nlohmann::json{{"sessionId", id}}.dump());
    ASSERT_TRUE(wait_until([&] { return state->metas->lock()->empty(); }, 20s));
    auto gone = run_now(tool("read_screen", {{"session_id", id}}), std::nullopt);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().has_code("agent.noSession"));
    id.clear();
}

} // namespace
} // namespace qarn::testing
