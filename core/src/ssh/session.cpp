/*
 * Turns calls on a session handle into commands for the one worker thread that owns the
 * connection, and runs that thread from connecting to its end. Opening sets up a command queue
 * that wakes the worker, plus a screen and a directory shared under locks, then starts the thread.
 * The worker connects, hands the queue's sending end over inside the new handle and goes on to its
 * loop. Once the connection step has been answered, an escaping failure goes out as an event
 * instead.
 */
#include "ssh/session.hpp"

#include "sftp/slot.hpp"
#include "ssh/worker.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <pthread.h>

namespace qarn::ssh {

SshSession::SshSession(runtime::Sender<detail::Command> commands, Shared<Screen> screen,
                       Shared<std::optional<std::string>> cwd)
    : m_commands(std::move(commands)), m_screen(std::move(screen)), m_cwd(std::move(cwd)),
      m_sftp(sftp::make_slot()) {}

void SshSession::write(std::string_view data) { m_commands.send(detail::Write{std::string(data)}); }
void SshSession::resize(std::uint32_t cols, std::uint32_t rows) { m_commands.send(detail::Resize{cols, rows}); }
void SshSession::close() { m_commands.send(detail::Close{}); }
void SshSession::start() { m_commands.send(detail::Start{}); }

ScreenText SshSession::screen_text() const { return m_screen->lock()->text(); }

std::optional<std::string> SshSession::cwd() const {
    if (m_cwd->is_poisoned()) return std::nullopt;
    return *m_cwd->lock();
}

ExecId SshSession::exec(std::string command, std::chrono::milliseconds limit, ExecDone done, ExecForm form) {
    // Unique in the process, so no id of a session names another's command.
    static std::atomic<ExecId> s_next{1};
    // Relaxed order is enough: only the number must be unique, and it publishes no other data. The
    // first command gets 1, the next 2.
    ExecId id = s_next.fetch_add(1, std::memory_order_relaxed);
    // A refused send drops the command, whose reply then answers the failure.
    m_commands.send(detail::Exec{id, std::move(command), limit, detail::ExecReply(std::move(done)), form});
    // The command may have been answered before the caller sees this id.
    return id;
}

void SshSession::stop_exec(ExecId id) { m_commands.send(detail::StopExec{id}); }

void SshSession::on_worker(std::function<void(ssh_session_struct*)> fn) {
    m_commands.send(detail::OnWorker{std::move(fn)});
}

void SshSession::attach(ServiceMaker make) { m_commands.send(detail::Attach{std::move(make)}); }

Result<ExecOutput> SshSession::exec_wait(std::string command, std::chrono::milliseconds limit, ExecForm form) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Result<ExecOutput>>>();
    auto future = promise->get_future();
    exec(
        std::move(command), limit, [promise](Result<ExecOutput> r) { promise->set_value(std::move(r)); }, form);
    // Must not be reached on the worker thread, which would wait here for an answer that it has to
    // produce itself.
    return future.get();
}

namespace {

void run_worker(SshParams params, Shared<KnownHosts> known_hosts, EventSender events,
                runtime::Receiver<detail::Command> receiver, runtime::Sender<detail::Command> sender,
                std::shared_ptr<detail::WakeFd> wake, Shared<Screen> screen, Shared<std::optional<std::string>> cwd,
                ConnectDone& done) {
    detail::Worker worker(std::move(params), std::move(known_hosts), std::move(events), std::move(receiver), wake,
                          screen, cwd);
    auto connected = worker.connect();
    // A cancel that lands while connect() is succeeding still wins: the result becomes a failure
    // and no handle is made.
    if (wake->cancelled()) connected = detail::Worker::given_up_error();
    if (!connected) {
        worker.release_in_chain_order();
        sender.reset();
        // Emptied before the call, so that a callback that throws is not called again: end_with()
        // then finds it null and sends Closed.
        std::exchange(done, nullptr)(std::move(connected).take_error());
        return;
    }
    // The sender moves into the handle and the worker keeps none; otherwise releasing the last
    // handle could not close the queue.
    std::exchange(done, nullptr)(SshSession(std::move(sender), screen, cwd));
    worker.run();
}

// Before the answer the failure is the answer; after it, the session's end.
void end_with(ConnectDone& done, const EventSender& events, const char* what) {
    if (done)
        std::exchange(done, nullptr)(AnyError::text(what));
    else
        events.send(events::Closed{{Part::plain(what)}});
}

} // namespace

Opening::Opening() : m_wake(std::make_shared<detail::WakeFd>()) {}
void Opening::cancel() const { m_wake->cancel(); }
std::optional<std::size_t> Opening::give_secret(Secret secret) const { return m_wake->give(std::move(secret)); }

Opening connect(SshParams params, Shared<KnownHosts> known_hosts, EventSender events, ConnectDone done,
                Opening opening) {
    auto [rows, cols] = dims(params.rows, params.cols);
    auto screen = make_shared_guarded<Screen>(rows, cols);
    auto cwd = make_shared_guarded<std::optional<std::string>>();
    auto [sender, receiver] = runtime::make_queue<detail::Command>();
    auto wake = opening.wake();
    // Set before the thread starts and before a handle exists, so no command can be queued without
    // a wake-up.
    receiver.set_notify([wake] { wake->wake(); });

    std::thread([params = std::move(params), known_hosts = std::move(known_hosts), events = std::move(events),
                 receiver = std::move(receiver), sender = std::move(sender), wake, screen, cwd,
                 done = std::move(done)]() mutable {
        ::pthread_setname_np(::pthread_self(), "ssh-worker");
        // A failure that escapes the session still ends it with its text.
        EventSender last_word = events;
        // An exception leaving a thread's function would terminate the whole process.
        try {
            run_worker(std::move(params), std::move(known_hosts), std::move(events), std::move(receiver),
                       std::move(sender), wake, screen, cwd, done);
        } catch (const std::exception& e) {
            end_with(done, last_word, e.what());
        } catch (...) {
            end_with(done, last_word, "the SSH session failed");
        }
    }).detach();
    return opening;
}

Result<SshSession> connect_wait(SshParams params, Shared<KnownHosts> known_hosts, EventSender events) {
    auto promise = std::make_shared<std::promise<Result<SshSession>>>();
    auto future = promise->get_future();
    connect(std::move(params), std::move(known_hosts), std::move(events),
            [promise](Result<SshSession> r) { promise->set_value(std::move(r)); });
    return future.get();
}

} // namespace qarn::ssh
