// A live SSH terminal and the connection step that makes it.
//
// connect() starts one worker thread per session. That thread connects
// every hop (jump hosts through direct-tcpip channels bridged to socket
// pairs), opens the terminal and the host monitor, and then owns every
// libssh object of the session until it ends: libssh sessions are not
// thread-safe, so every other thread reaches them only through the
// session's command queue, which wakes the worker through an eventfd.
//
// SshSession is the cheap, copyable handle. Its calls queue a command and
// return at once; after the session has ended they are dropped silently
// (exec then reports "ssh.execFailed"). When the last handle is released the
// queue closes and the session ends as on close(). Every event of the
// session goes to its event queue; Closed is always the last one.
#pragma once

#include "error/result.hpp"
#include "events/session_handle.hpp"
#include "runtime/guarded.hpp"
#include "ssh/exec_line.hpp"
#include "ssh/hop.hpp"
#include "ssh/host_key.hpp"
#include "ssh/screen.hpp"
#include "ssh/service.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct ssh_session_struct; // libssh's session, for on_worker()

namespace qarn::sftp {
class Sftp;
struct Slot;
} // namespace qarn::sftp

namespace qarn::ssh {

// Output kept of one command: at most this many bytes.
inline constexpr std::size_t kExecOutputCap = 65536;

struct ExecOutput {
    std::string output;                       // stdout and stderr in arrival order, invalid UTF-8 replaced
    std::optional<std::uint32_t> exit_status; // absent when none arrived in time
    bool timed_out = false;
    bool truncated = false;
    bool stopped = false; // ended by stop_exec()
    // The terminal's working directory was not known (the monitor found
    // none, or is not running, or its name holds a line feed), or the
    // command went as ExecForm::AsIs: it ran in the login directory.
    bool in_login_directory = false;
};

// Names one exec() of a session, for stop_exec().
using ExecId = std::uint64_t;

using ExecDone = std::function<void(Result<ExecOutput>)>;

// The text as one word for a POSIX shell: 'a'\''b'.
std::string shell_quote(std::string_view text);

namespace detail {

// Answers an exec exactly once; a reply dropped unanswered (the session
// ended first) answers "ssh.execFailed".
class ExecReply {
  public:
    explicit ExecReply(ExecDone done) : m_done(std::move(done)) {}
    ExecReply(ExecReply&&) noexcept = default;
    ExecReply& operator=(ExecReply&&) noexcept = default;
    ~ExecReply();
    void operator()(Result<ExecOutput> result);

  private:
    ExecDone m_done;
};

struct Write {
    std::string bytes;
};
struct Resize {
    std::uint32_t cols = 0, rows = 0;
};
struct Close {};
struct Start {};
struct Exec {
    ExecId id = 0;
    std::string command;
    std::chrono::milliseconds limit{0};
    ExecReply reply;
    ExecForm form = ExecForm::Posix;
};
struct StopExec {
    ExecId id = 0;
};
struct OnWorker {
    std::function<void(ssh_session_struct*)> run;
};
struct Attach {
    ServiceMaker make;
};
using Command = std::variant<Write, Resize, Close, Start, Exec, StopExec, OnWorker, Attach>;

} // namespace detail

class SshSession final : public events::TerminalSession {
  public:
    // Queue the shell's input / a window change (cols and rows sent as given,
    // the screen model clamped to 1..1000) / the end of the session.
    void write(std::string_view data) override;
    void resize(std::uint32_t cols, std::uint32_t rows) override;
    void close() override;

    // Lets the session end by itself: until then a server-side end waits, so
    // that Closed cannot come before the session is registered. Call once,
    // after registering the handle.
    void start();

    // The grid in use; a poisoned screen lock is read anyway. Any thread.
    ScreenText screen_text() const;
    // The shell's working directory as the host monitor last reported it;
    // nothing before the first report or when its lock is poisoned.
    std::optional<std::string> cwd() const;

    // Runs the command on its own channel of the target connection: as a
    // POSIX shell command line, under /bin/sh whatever the login shell (see
    // exec_line.hpp), in the shell's working directory when one is known
    // (else in the login directory, which the answer says); or, as
    // ExecForm::AsIs, handed to the login shell unchanged, in the login
    // directory. A command that cannot be sent so (a line feed or a NUL in
    // it) answers "ssh.execFailed". `done` runs once on the
    // worker thread (or at once on this thread when the session has ended).
    // When the limit passes, the command is ended as by stop_exec() and
    // answers what arrived, marked timed out. Returns the command's id.
    ExecId exec(std::string command, std::chrono::milliseconds limit, ExecDone done, ExecForm form = ExecForm::Posix);
    // Ends a command that still runs: its process group on the server gets
    // SIGTERM (a "signal" request, which OpenSSH's sshd delivers with
    // killpg), then SIGKILL and the channel's close when the channel has
    // not closed a second later. `done` answers what arrived, marked
    // stopped. An id that has answered, or names no command, is ignored.
    void stop_exec(ExecId id);
    // The same, waiting for the answer. Blocks the calling thread.
    Result<ExecOutput> exec_wait(std::string command, std::chrono::milliseconds limit, ExecForm form = ExecForm::Posix);

    // Runs fn on the worker thread with the target hop's libssh session:
    // the way for the SFTP channel and the tunnels, whose libssh objects
    // must live on that thread too. Dropped once the session has ended.
    void on_worker(std::function<void(ssh_session_struct*)> fn);
    // Runs make on the worker thread and keeps the service it answers
    // there until the service ends or the session does (WorkerService).
    void attach(ServiceMaker make);

    // The session's one SFTP client, opened by the first caller ("sftp"
    // subsystem on a new channel of the target connection). One opening at
    // a time: callers that come meanwhile wait for it and share its client;
    // a failed opening answers its own caller only and the next waiting or
    // later caller tries again. Failures: the SSH library's text when the
    // channel cannot be opened or the request not sent, "ssh.sftpRefused"
    // around the client's error when the server does not start SFTP.
    // `done` runs once, on the worker thread or on this one. Returns at once.
    void sftp(std::function<void(Result<sftp::Sftp>)> done);
    // The same, waiting for the answer. Blocks the calling thread.
    Result<sftp::Sftp> sftp_wait();

    // Internal: built by connect().
    SshSession(runtime::Sender<detail::Command> commands, Shared<Screen> screen,
               Shared<std::optional<std::string>> cwd);

  private:
    runtime::Sender<detail::Command> m_commands;
    Shared<Screen> m_screen;
    Shared<std::optional<std::string>> m_cwd;
    std::shared_ptr<sftp::Slot> m_sftp; // shared by every copy of the handle
};

using ConnectDone = std::function<void(Result<SshSession>)>;

namespace detail {
struct WakeFd;
}

// Names one connection step while it runs, to give it up. Cheap to copy;
// any thread. cancel() wakes the step wherever it waits (the TCP connect,
// the handshake, the login, a jump's channel): it stops at once, its
// sockets close, nothing more is sent, and `done` answers a failure. When
// the step has already succeeded, the session it made is left alone (close
// it as usual); a second cancel() does nothing.
//
// give_secret() answers a hop whose password is asked
// (SshCredential::AskedPassword): the step queues SecretWanted once it has
// reached that host and trusted its key, and waits for the answer without
// holding anything but its own worker, which keeps the connection's
// traffic going meanwhile. One answer per ask, tried once; it names the hop
// it answered (its index in chain order, the target last), or nullopt when
// the step is not waiting for one (it has not asked yet, was answered
// already, or has ended). Each hop with an asked password asks in turn.
// An empty answer gives no password ("auth.passwordRequired"). The wait
// ends with "ssh.secretWaitOver" {secs} after SshParams::secret_wait, and
// with "ssh.closedBeforeSecret" when the server ends the connection first
// (its own time for the login ran out, as a rule).
class Opening {
  public:
    Opening();
    void cancel() const;
    std::optional<std::size_t> give_secret(Secret secret) const;

    // Internal: what wakes and stops the worker.
    const std::shared_ptr<detail::WakeFd>& wake() const { return m_wake; }

  private:
    std::shared_ptr<detail::WakeFd> m_wake;
};

// Connects the chain on a new worker thread and opens the terminal
// ("xterm-256color", cols x rows) and the host monitor. `done` runs once on
// the worker thread, with the handle or with the error: "ssh.hopJump" /
// "ssh.hopTarget" {hop} around the hop's own error ("net.connect" {target},
// "ssh.jumpForward" {jump, target}, "ssh.authFailed" {user}, "ssh.loadKey"
// {path}, "ssh.vaultKeyDecode", library texts). Notices "ssh.hostTrusted"
// and "ssh.jumpConnected" are queued on `events` as the hops connect.
// Returns at once, with the handle that gives the step up (`opening`, when
// the caller made it beforehand to hand it on before the step can answer).
Opening connect(SshParams params, Shared<KnownHosts> known_hosts, EventSender events, ConnectDone done,
                Opening opening = {});
// The same, waiting for the outcome. Blocks the calling thread.
Result<SshSession> connect_wait(SshParams params, Shared<KnownHosts> known_hosts, EventSender events);

} // namespace qarn::ssh
