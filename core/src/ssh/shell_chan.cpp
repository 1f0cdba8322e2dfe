// The interactive shell's channel: gathering, flow control toward the page,
// and handing output to the screen model and the event queue.
#include "ssh/worker.hpp"

#include <algorithm>
#include <utility>

namespace qarn::ssh::detail {

// What sshd may send beyond what we read: libssh 0.10 gives the channel's
// window back up to 1,280,000 bytes whenever a read finds it below half of
// that, and offers no way to make it smaller. While the gate is closed sshd
// fills it, and take_held() hands all of it on once the gate opens.
constexpr std::uint64_t kChannelWindow = 1'280'000;

void ShellChan::attach_gate(std::shared_ptr<runtime::OutputGate> gate) {
    m_gate = std::move(gate);
    if (m_gate) m_gate->set_source_window(kChannelWindow);
    if (m_gate && m_uncounted > 0) m_gate->sent(std::exchange(m_uncounted, 0));
}

void ShellChan::on_data(std::string_view bytes, bool) {
    m_heard = true;
    m_gathered.append(bytes);
    if (m_gate)
        m_gate->sent(bytes.size());
    else
        m_uncounted += bytes.size();
}

// libssh hands the callback its whole buffer of the stream (what was left
// unread before and the new packet), so taking a part keeps the order; the
// window stays closed as long as the buffer holds data.
std::size_t ShellChan::accepting(std::size_t offered) {
    if (!m_gate) return offered;
    std::uint64_t room = m_gate->room();
    if (room >= offered) return offered;
    m_holding = true;
    return static_cast<std::size_t>(room);
}

// No packet may come to call us again once the window has closed: read
// what libssh keeps, standard output first. All of it, once the gate is
// open, even past the high mark: libssh's read opens the whole window again
// when it was used up, so whatever stays in the buffer would add to what
// sshd may send next and the buffer would grow with every pause. Reading it
// all keeps the buffer and the window together at one window (about
// 1.25 MiB); the gate overshoots by at most that much. (With a terminal,
// sshd sends everything on standard output; what a command without one
// printed on each stream while the gate was closed comes out stream by
// stream.)
void ShellChan::take_held() {
    if (!m_holding || !valid() || (m_gate && !m_gate->open())) return;
    m_holding = false; // set again by accepting() if a packet handled meanwhile is refused
    char buf[64 * 1024];
    for (int stream = 0; stream < 2; ++stream) {
        // The length buffered now; libssh handles packets here only when there is none.
        int left = ssh_channel_poll(get(), stream);
        while (left > 0) {
            int n = ssh_channel_read_nonblocking(get(), buf, static_cast<std::uint32_t>(std::min<int>(left, sizeof buf)),
                                                 stream);
            if (n <= 0) break;
            on_data(std::string_view(buf, static_cast<std::size_t>(n)), stream == 1);
            left -= n;
        }
    }
}

void ShellChan::deliver() {
    take_held();
    if (m_gathered.empty()) return;
    // The screen model first, so that a reader who saw the Output sees it on screen.
    {
        auto guard = m_screen->lock();
        if (!m_screen->is_poisoned()) guard->feed(m_gathered);
    }
    m_events.send(events::Output{std::exchange(m_gathered, std::string())});
}

} // namespace qarn::ssh::detail
