// Internals of the SSH worker thread: the hops it owns, the channels it
// serves and its one poll loop. Only ssh/*.cpp include this.
#pragma once

#include "monitor/monitor.hpp"
#include "runtime/output_gate.hpp"
#include "ssh/keepalive.hpp"
#include "ssh/lib.hpp"
#include "ssh/session.hpp"
#include "tunnel/remote.hpp"

#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qarn::ssh::detail {

using Clock = std::chrono::steady_clock;

// How long a Close (or the end of the command queue) waits for the shell
// input still being sent before it gives the rest up.
inline constexpr std::chrono::seconds kCloseWriteGrace{2};

// How long the end of a session waits for one hop to take its disconnect
// message and end the connection, and for every hop together: a peer that
// stopped reading cannot hold the close for longer.
inline constexpr std::chrono::milliseconds kHopGoodbye{1000};
inline constexpr std::chrono::milliseconds kTeardownLimit{2500};

// A channel whose data, end of file, close and exit status arrive through
// libssh callbacks while any channel of its session is polled. Pinned in
// memory: libssh keeps a pointer to the callback table. Its callbacks are
// removed before the channel is freed: libssh keeps a channel that the
// server has not closed yet, and what arrives for it meanwhile (up to the
// window) stays in libssh's buffer instead of reaching a freed object.
class Chan {
  public:
    explicit Chan(ssh_session session);
    virtual ~Chan();
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    ssh_channel get() const { return m_channel.get(); }
    bool valid() const { return m_channel != nullptr; }
    bool eof() const { return m_eof; }
    bool closed() const { return m_closed; }
    std::optional<int> exit_status() const { return m_exit; }

    // The one way every channel kind opens and ends. The server numbers a
    // channel only when it confirms the open; before that (still opening,
    // or refused) nothing may be sent for it: libssh would address it by the
    // remote number 0, which is another channel of the connection (often the
    // terminal), and a strict server ends the whole connection for that. So
    // an end of file or a close is sent only for a confirmed channel, and
    // any other channel is just freed by release().
    //
    // ssh_channel_open_session / ssh_channel_open_forward (SSH_AGAIN while
    // waiting for the server), remembering a confirmation.
    int open_session();
    int open_forward(const char* host, int port, const char* source_host, int source_port);
    // Accepts a channel the server asked to open (confirmed at once).
    int accept(ssh_message open);
    // The server confirmed the open.
    bool confirmed() const { return m_confirmed; }
    // End of file / close (answering the server's close, or our own), only
    // for a confirmed channel; SSH_OK when there is nothing to send.
    int send_eof();
    int close();
    // Frees the channel now (it must go before its session); libssh sends
    // the close of a confirmed channel not yet closed.
    void release();
    // Callbacks run on this thread since the last call.
    static unsigned take_activity();

  protected:
    // Consumes one data message; stderr when is_stderr.
    virtual void on_data(std::string_view bytes, bool is_stderr) = 0;
    // How much of the `offered` bytes may be consumed now; what is left stays
    // in libssh's buffer, which then stops adjusting the channel's window
    // (the server pauses), and is offered again with the next packet.
    virtual std::size_t accepting(std::size_t offered) { return offered; }
    // Takes what it can of one data message and says how much; the rest
    // stays in libssh's buffer as above. By default the part accepting()
    // allows goes to on_data().
    virtual std::size_t take(std::string_view bytes, bool is_stderr);

  private:
    static int data_cb(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
    static void eof_cb(ssh_session, ssh_channel, void* self);
    static void close_cb(ssh_session, ssh_channel, void* self);
    static void exit_cb(ssh_session, ssh_channel, int status, void* self);

    lib::ChannelPtr m_channel;
    ssh_channel_callbacks_struct m_callbacks{};
    bool m_eof = false;
    bool m_closed = false;
    bool m_confirmed = false;
    std::optional<int> m_exit;
};

// The far end of a jump: a direct-tcpip channel on the previous hop, bridged
// to our end of the socket pair whose other end is the next hop's socket.
// What waits here for the socket pair stays within about one round of the
// loop: the previous hop's reads per round are bounded (drive_reads), and
// the next hop reads as much from the pair in the same round.
class Bridge final : public Chan {
  public:
    // The most read from the socket pair at once for the channel.
    static constexpr std::size_t kUpBuffer = 256 * 1024;

    Bridge(ssh_session previous, int fd) : Chan(previous), m_fd(fd) {}
    ~Bridge() override;
    int fd() const { return m_fd; }
    // Moves bytes both ways without blocking; an error when the channel failed.
    Result<bool> pump();
    bool wants_read() const;
    bool wants_write() const { return m_down_at < m_down.size(); }

  private:
    std::size_t take(std::string_view bytes, bool is_stderr) override;
    void on_data(std::string_view bytes, bool) override { m_down.append(bytes); }
    bool flush_down();
    Result<bool> pump_up();
    int m_fd;
    std::string m_down; // channel -> socket pair, from m_down_at
    std::size_t m_down_at = 0;
    std::unique_ptr<char[]> m_up; // socket pair -> channel: [m_up_at, m_up_end)
    std::size_t m_up_at = 0, m_up_end = 0;
    bool m_up_eof = false;
    bool m_eof_sent = false;
    bool m_down_shut = false;
};

// libssh 0.10 leaves open a socket it was handed (SSH_OPTIONS_FD): this
// closes it once the session is gone, unless the number has come to name
// another file meanwhile. Declared before the session, so it runs after.
class SocketCloser {
  public:
    SocketCloser() = default;
    SocketCloser(SocketCloser&& other) noexcept { *this = std::move(other); }
    SocketCloser& operator=(SocketCloser&& other) noexcept;
    ~SocketCloser() { close_now(); }
    void own(int fd);

  private:
    void close_now();
    int m_fd = -1;
    unsigned long m_dev = 0, m_ino = 0;
};

struct Hop {
    std::string label;  // "user@host:port"
    std::string target; // "host:port"
    SocketCloser socket_closer;
    // What libssh has read from the hop's socket (it keeps a pointer: the
    // counter outlives the session, declared before it).
    std::unique_ptr<ssh_counter_struct> reads = std::make_unique<ssh_counter_struct>();
    lib::SessionPtr session;
    int fd = -1;                    // the socket libssh reads (owned by libssh once connected)
    std::unique_ptr<Bridge> bridge; // hops after the first: the channel on the previous hop
    ssh_channel driver = nullptr;   // a channel whose poll runs libssh's packet loop
    ssh_channel probe = nullptr;    // where keepalive probes are sent
    bool probe_in_flight = false;
    std::optional<Keepalive> keepalive;
    bool failed = false;
    std::string lost; // why the connection failed, for the log
};

// The eventfd that wakes the worker for its command queue; shared with the
// queue's notify hook so a late send never writes to a closed descriptor.
// It also carries what the user gives the connection step: its give-up
// (Opening::cancel), which the step looks at after every wait, and the
// secret it asked for (Opening::give_secret).
struct WakeFd {
    int fd = -1;
    WakeFd();
    ~WakeFd();
    void wake() const;
    void drain() const;
    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // The step asks for the password of hop `hop` (chain order, the target
    // last; nullopt: it asks no more) and takes the answer. give() is the
    // user's side: it answers the ask under way once, and names its hop.
    void asking(std::optional<std::size_t> hop);
    std::optional<std::size_t> give(Secret secret);
    std::optional<Secret> take();

  private:
    struct Answer {
        std::optional<std::size_t> asking;
        std::optional<Secret> secret;
    };
    std::atomic<bool> m_cancelled{false};
    Guarded<Answer> m_answer;
};

// The interactive shell's channel: output goes to the screen model, then
// to the event queue as Output. What arrives in one round of packet
// handling is gathered and handed on by deliver() as one piece: one screen
// feed and one frame instead of one per packet (the worker calls it after
// every round and before it sleeps, so nothing waits; the piece is bounded
// by the channel window).
//
// With an output gate attached, every byte gathered counts as sent toward
// the page; while the gate is closed the channel's data is left unread in
// libssh (the window closes, so sshd stops sending), and once it opens
// again deliver() reads what was left before anything newer.
class ShellChan final : public Chan {
  public:
    ShellChan(ssh_session s, Shared<Screen> screen, EventSender events)
        : Chan(s), m_screen(std::move(screen)), m_events(std::move(events)) {}
    // Flow control from now on; counts what was gathered before as sent.
    void attach_gate(std::shared_ptr<runtime::OutputGate> gate);
    void deliver();
    // Data is waiting unread in libssh's buffers.
    bool holding() const { return m_holding; }
    // The shell has sent something (its first prompt, as a rule).
    bool heard() const { return m_heard; }

  private:
    void on_data(std::string_view bytes, bool) override;
    std::size_t accepting(std::size_t offered) override;
    void take_held();
    Shared<Screen> m_screen;
    EventSender m_events;
    std::string m_gathered;
    std::shared_ptr<runtime::OutputGate> m_gate;
    std::uint64_t m_uncounted = 0; // gathered before a gate was attached
    bool m_holding = false;
    bool m_heard = false;
};

// The host monitor: "sh" fed the sampling script, blocks turned into Stats.
class MonitorChan final : public Chan {
  public:
    MonitorChan(ssh_session s, Shared<std::optional<std::string>> cwd, EventSender events)
        : Chan(s), m_cwd(std::move(cwd)), m_events(std::move(events)) {}
    // Advances the set-up; false once the monitor has ended.
    bool step();

  private:
    void on_data(std::string_view bytes, bool is_stderr) override;
    enum class State { Opening, Starting, Feeding, Running, Ended };
    State m_state = State::Opening;
    bool m_gave_up = false; // the reader or the event queue ended it
    std::string m_script;
    monitor::MonitorReader m_reader;
    Shared<std::optional<std::string>> m_cwd;
    EventSender m_events;
};

// One command of exec() on its own channel. A stop or the time limit ends
// the remote command, not only our channel: without a terminal, sshd keeps
// a command whose channel closed running until it writes, so the process
// group is sent SIGTERM first, and SIGKILL with the close when the channel
// is still open after kStopGrace.
class ExecChan final : public Chan {
  public:
    static constexpr std::chrono::seconds kStopGrace{1};

    ExecChan(ssh_session s, ExecId id, std::string command_line, std::chrono::milliseconds limit, ExecReply reply)
        : Chan(s), m_id(id), m_line(std::move(command_line)), m_limit(limit), m_reply(std::move(reply)) {}
    ExecId id() const { return m_id; }
    // The command runs where the server starts it, not in the terminal's directory.
    void set_in_login_directory() { m_in_login_directory = true; }
    // Advances the command; false once it has answered.
    bool step(Clock::time_point now);
    // Asks for the end of the command; the next step() begins it.
    void stop() { m_stop_wanted = true; }
    // The session is ending: the command is sent SIGTERM when it runs, and
    // answers with what arrived.
    void abandon();
    // Answers with what arrived.
    void finish();
    // When step() is next due by time.
    std::optional<Clock::time_point> deadline() const;

  private:
    void on_data(std::string_view bytes, bool is_stderr) override;
    void fail(AnyError e);
    // Sends SIGTERM and waits for the channel's close until the grace ends.
    void begin_end(Clock::time_point now);
    enum class State { Opening, Requesting, Reading, Ending, Done };
    State m_state = State::Opening;
    ExecId m_id;
    std::string m_line;
    std::chrono::milliseconds m_limit;
    std::optional<Clock::time_point> m_deadline;
    std::optional<Clock::time_point> m_kill_at; // Ending: SIGKILL and close then
    std::string m_buf;
    bool m_truncated = false;
    bool m_timed_out = false;
    bool m_stop_wanted = false;
    bool m_stopped = false;
    bool m_in_login_directory = false;
    ExecReply m_reply;
};

class Worker {
  public:
    Worker(SshParams params, Shared<KnownHosts> known_hosts, EventSender events, runtime::Receiver<Command> commands,
           std::shared_ptr<WakeFd> wake, Shared<Screen> screen, Shared<std::optional<std::string>> cwd);
    ~Worker();

    // Connects every hop, opens the shell and starts the monitor.
    Result<void> connect();
    // Releases what connect() made, first jump host first, without a
    // disconnect message.
    void release_in_chain_order();
    // The session task, then the teardown; queues Closed last.
    void run();
    // The failure of a connection step given up by Opening::cancel.
    static AnyError given_up_error();

  private:
    // connect
    Result<void> connect_hop(std::size_t index, const SshHop& wanted);
    Result<int> tcp_connect(const SshHop& wanted);
    Result<int> tcp_attempt(const addrinfo& ai);
    Result<void> open_transport(Hop& hop, const SshHop& wanted, int fd, tunnel::RemoteMap* remote);
    Result<void> authenticate(Hop& hop, const SshHop& wanted);
    // Keyboard-interactive with the password as the one answer; the
    // prompts of a request that asks for more land in `refused`.
    int keyboard_interactive(ssh_session s, const char* password, std::vector<std::string>& refused);
    // A password login (then keyboard-interactive, see the .cpp) with `password`.
    int password_login(ssh_session s, const char* password, int methods, std::vector<std::string>& refused);
    // AskedPassword: asks the server which methods it takes ("none"), then
    // the user, and logs in with the answer. SSH_AUTH_SUCCESS also when the
    // server wants no login at all.
    Result<int> asked_login(Hop& hop, std::vector<std::string>& refused);
    // Queues SecretWanted and waits for the answer (see Opening).
    Result<Secret> wait_secret(Hop& hop);
    Result<void> open_shell();
    // Calls step until it returns something other than `again`, moving
    // every hop's traffic meanwhile. While a hop is opening (m_opening),
    // its silence ends the wait: SSH_ERROR, with m_silent set.
    template <class F> int drive(F&& step, int again);
    // The opening hop's server did not answer in time (after drive()).
    AnyError silent_error() const;
    // Opening::cancel was called: the step ends with the text below.
    bool given_up() const { return m_wake->cancelled(); }

    // the loop
    bool pump();
    // The hop's connection is gone; `why` goes to the log when the session ends.
    static void lose(Hop& hop, std::string why);
    // Says in the diagnostic log why the session ends.
    void log_end(const std::optional<AnyError>& reason) const;
    int poll_driver(Hop& hop);
    int drive_reads(Hop& hop);
    void sleep_until(Clock::time_point deadline);
    // See the .cpp: acknowledges the first hop's segments at once.
    void quick_acks(std::span<const pollfd> fds);
    bool serve_commands(Clock::time_point now);
    // Sends the window change a resize asked for, unless a keepalive probe holds the request state.
    void send_pending_resize();
    void serve(Command& command);
    void note_close(Clock::time_point now);
    bool write_pending();
    void keepalives(Clock::time_point now);
    void start_exec(Exec exec);
    bool step_services();
    std::optional<AnyError> end_reason(Clock::time_point now, bool& ended);

    // teardown
    void teardown();
    // Sends hop `index` the disconnect message and waits (until `deadline`)
    // for its server to end the connection; every hop after it is gone.
    void disconnect_hop(std::size_t index, Clock::time_point deadline);
    // No hop up to and including `index` has failed.
    bool reachable(std::size_t index) const;
    // Moves every hop's traffic until done() holds; false when `deadline`
    // came first.
    template <class Pred> bool run_until(Pred done, Clock::time_point deadline);

    SshParams m_params;
    Shared<KnownHosts> m_known_hosts;
    EventSender m_events;
    runtime::Receiver<Command> m_commands;
    std::shared_ptr<WakeFd> m_wake;
    Shared<Screen> m_screen;
    Shared<std::optional<std::string>> m_cwd;

    std::vector<Hop> m_hops; // jump hosts in chain order, then the target
    std::unique_ptr<ShellChan> m_shell;
    std::unique_ptr<MonitorChan> m_monitor;
    std::list<std::unique_ptr<ExecChan>> m_execs;
    // The target's remote forwards; what a jump host opens toward us is
    // always refused. Filled by the tunnel runner.
    std::shared_ptr<tunnel::RemoteMap> m_remote = std::make_shared<tunnel::RemoteMap>();
    std::list<std::shared_ptr<WorkerService>> m_services; // attach()ed: SFTP, tunnels
    std::vector<pollfd> m_service_fds;                    // what the services wait on, this round

    std::string m_pending_write;
    std::deque<Command> m_held; // popped behind a pending write, in queue order
    std::optional<Resize> m_pending_resize;
    bool m_started = false;
    bool m_close = false; // Close queued, or the queue closed
    bool m_queue_closed = false;
    std::optional<Clock::time_point> m_close_by; // after this a Close gives up the pending write
    std::optional<AnyError> m_error;
    int m_activity = 0;
    Hop* m_opening = nullptr; // the hop being connected and logged in
    bool m_silent = false;
};

template <class F> int Worker::drive(F&& step, int again) {
    // Silence is what counts, not the length of the wait: each byte read
    // from the opening hop's socket starts the count again.
    const auto interval = std::min<Clock::duration>(m_params.silence_interval, std::chrono::seconds(1));
    const auto limit = m_params.silence_interval * 3;
    std::uint64_t seen = m_opening ? m_opening->reads->in_bytes : 0;
    auto heard = Clock::now();
    for (;;) {
        if (given_up()) return SSH_ERROR;
        int rc = step();
        if (rc != again) return rc;
        if (!pump()) sleep_until(Clock::now() + interval);
        if (given_up()) return SSH_ERROR;
        if (!m_opening) continue;
        auto now = Clock::now();
        if (m_opening->reads->in_bytes != seen) {
            seen = m_opening->reads->in_bytes;
            heard = now;
        } else if (now - heard >= limit) {
            m_silent = true;
            return SSH_ERROR;
        }
    }
}

} // namespace qarn::ssh::detail
