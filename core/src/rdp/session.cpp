#include "rdp/session.hpp"

#include "rdp/desktop.hpp"
#include "rdp/freerdp_layer.hpp"
#include "rdp/socket.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace qarn::rdp {
namespace {

std::atomic<int> g_running{0};

// The desktop's thread from the first connection step to the end. The
// event sender is released before a failure is reported, so the
// forwarder of a failed open ends without a Closed event.
void desktop_thread(RdpParams params, Shared<KnownHosts> trust, runtime::Sender<events::SessionEvent> events,
                    ConnectDone done, StageLimits limits, std::shared_ptr<runtime::OutputGate> gate) {
    route_library_log();
    auto tcp = tcp_connect(params.host, params.port, limits.connect);
    if (!tcp) {
        params.password.clear();
        events.reset();
        done(std::move(tcp).take_error());
        return;
    }
    auto desktop = std::make_unique<detail::Desktop>(std::move(params), std::move(trust), events, limits,
                                                    std::move(gate));
    auto opened = desktop->open(std::move(tcp).take());
    if (!opened) {
        desktop.reset();
        events.reset();
        done(std::move(opened).take_error());
        return;
    }
    auto [commands, receiver] = runtime::make_queue<detail::Command>();
    done(RdpSession(std::move(commands)));
    std::vector<Part> parts = desktop->run(std::move(receiver));
    desktop.reset();
    events.send(events::Closed{std::move(parts)});
}

} // namespace

namespace detail {

ScreenshotSlot::~ScreenshotSlot() {
    if (m_done) std::exchange(m_done, nullptr)(UserError("rdp.connectionLost"));
}

void ScreenshotSlot::answer(Result<Screenshot> r) {
    if (m_done) std::exchange(m_done, nullptr)(std::move(r));
}

} // namespace detail

void RdpSession::resize(std::uint16_t width, std::uint16_t height) { m_commands.send(detail::Resize{width, height}); }
void RdpSession::input(std::vector<RdpInput> inputs) { m_commands.send(detail::Input{std::move(inputs)}); }
void RdpSession::set_clipboard(std::string text) { m_commands.send(detail::SetClipboard{std::move(text)}); }
void RdpSession::screenshot(ScreenshotDone done) {
    // A refused send drops the slot, which answers at once.
    m_commands.send(detail::TakeScreenshot{std::make_unique<detail::ScreenshotSlot>(std::move(done))});
}
void RdpSession::close() { m_commands.send(detail::Close{}); }
void RdpSession::start() { m_commands.send(detail::Start{}); }

void connect(RdpParams params, Shared<KnownHosts> trust, runtime::Sender<events::SessionEvent> events,
             ConnectDone done, StageLimits limits, std::shared_ptr<runtime::OutputGate> gate) {
    g_running.fetch_add(1);
    std::thread([params = std::move(params), trust = std::move(trust), events = std::move(events),
                 done = std::move(done), limits, gate = std::move(gate)]() mutable {
        desktop_thread(std::move(params), std::move(trust), std::move(events), std::move(done), limits,
                       std::move(gate));
        g_running.fetch_sub(1);
    }).detach();
}

int running_desktops() { return g_running.load(); }

} // namespace qarn::rdp
