/*
 * Runs one open serial line on two detached threads, each owning its own descriptor.
 * SerialSession::open() validates, opens and clones before it starts the reader and then the
 * writer. The handle keeps only the command sender, the shared stop flag and the gate, so it can
 * be destroyed while the threads are still finishing. write() and send_break() queue commands that
 * write_loop() runs one at a time; close() tells both threads to end.
 */
#include "serial/session.hpp"

#include "serial/line.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qarn::serial {
namespace {

// Also the largest Output event, since each read becomes one event.
constexpr std::size_t kReadBuffer = 4096;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

void read_loop(std::string port, StopFlag stop, UniqueFd fd, runtime::Sender<events::SessionEvent> events,
               std::shared_ptr<runtime::OutputGate> gate) {
    ::pthread_setname_np(::pthread_self(), "serial-read");
    std::string buf(kReadBuffer, '\0');
    std::optional<std::string> lost;
    while (!stop->load()) {
        // While the gate is closed nothing is read and input waits in the kernel. The bounded wait
        // brings the loop back to the stop test every 100 ms.
        if (gate && !gate->wait_open(std::chrono::steady_clock::now() + kReadTimeout)) continue;
        auto r = line::read(fd.get(), buf.data(), buf.size(), kReadTimeout);
        if (r.status == line::ReadStatus::Timeout) continue;
        if (r.status != line::ReadStatus::Data) {
            // Set only for a hang-up or a failed read; after a stop it stays empty, and Closed
            // then goes out without parts.
            lost = std::move(r.error);
            break;
        }
        // Counted before it is handed on: the page may acknowledge it at once.
        if (gate) gate->sent(r.bytes);
        if (!events.send(events::Output{buf.substr(0, r.bytes)})) break;
    }
    // The reader's descriptor is closed before Closed is sent; the writer's copy has its own
    // lifetime.
    fd.reset();
    events::Closed closed;
    if (lost)
        closed.parts = describe(UserError("serial.lost").with("port", port).caused_by(AnyError::text(*lost)));
    events.send(std::move(closed));
}

Result<void> run(int fd, Command& command, const StopFlag& stop) {
    if (auto* w = std::get_if<WriteCmd>(&command)) {
        TRY(line::write_all(fd, w->bytes, [&] { return stop->load(); }));
        // Waiting for the output queue to empty keeps a break queued behind this write from
        // starting while its bytes are still going out.
        return line::drain(fd, *stop);
    }
    TRY(line::set_break(fd, true));
    // The sleep does not look at the stop flag, so a close during a break still reaches the call
    // that ends the break condition.
    std::this_thread::sleep_for(kBreakLength);
    return line::set_break(fd, false);
}

void write_loop(UniqueFd fd, runtime::Receiver<Command> commands, StopFlag stop) {
    ::pthread_setname_np(::pthread_self(), "serial-write");
    for (;;) {
        auto next = commands.pop();
        if (next.status == runtime::Wait::Closed) return;
        if (next.status != runtime::Wait::Item) continue;
        if (!run(fd.get(), *next.item, stop)) return; // later commands are dropped with the receiver
    }
}

// Turns the exception of a failed thread start into an error result. The thread is detached, so
// `body` must own all that it uses.
template <class F>
Result<void> start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        return AnyError::from_errno(e.code().value(), "thread");
    }
    return ok();
}

} // namespace

Result<void> validate(const SerialOptions& o) {
    // A rate without a B-constant passes. The range check on data bits matters to line::open(),
    // where any unknown size would become 8 bits.
    if (o.baud_rate == 0 || o.data_bits < 5 || o.data_bits > 8 || (o.stop_bits != 1 && o.stop_bits != 2))
        return UserError("serial.badOptions");
    return ok();
}

Result<std::unique_ptr<SerialSession>> SerialSession::open(const std::string& port, const SerialOptions& options,
                                                           runtime::Sender<events::SessionEvent> events,
                                                           std::shared_ptr<runtime::OutputGate> gate) {
    TRY(validate(options));
    auto with_port = [&](UserError e) { return std::move(e).with("port", port); };
    auto opened = line::open(port, options);
    // A cause the user can act on comes coded and stands alone; the rest is "serial.open" with the system's text.
    if (!opened && opened.error().user() != nullptr) return std::move(opened).take_error();
    UniqueFd reader = TRY(std::move(opened).code_with("serial.open", with_port));
    // Both descriptors exist before a thread starts, so a failure up to here only has to close
    // them.
    UniqueFd writer = TRY(line::clone(reader.get()).code_with("serial.open", with_port));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    TRY(start_thread([port, stop, fd = std::move(reader), events = std::move(events), gate]() mutable {
        read_loop(std::move(port), std::move(stop), std::move(fd), std::move(events), std::move(gate));
    }));
    auto [tx, rx] = runtime::make_queue<Command>();
    auto writer_started = start_thread([fd = std::move(writer), rx = std::move(rx), stop]() mutable {
        write_loop(std::move(fd), std::move(rx), std::move(stop));
    });
    if (!writer_started) {
        stop->store(true); // the reader ends within one time-out
        return std::move(writer_started).take_error();
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<SerialSession>(new SerialSession(std::move(tx), std::move(stop), std::move(gate)));
}

SerialSession::~SerialSession() { close(); }

// Copies the bytes, because the writer thread uses them after this call has returned.
void SerialSession::write(std::string_view data) { m_commands.send(WriteCmd{std::string(data)}); }

void SerialSession::send_break() { m_commands.send(BreakCmd{}); }

void SerialSession::close() {
    // Set before the gate is released, so a reader coming out of wait_open() finds the flag at its
    // next loop test. The destructor calls close() again after an explicit one.
    m_stop->store(true);
    m_commands.reset();
    if (m_gate) m_gate->release();
}

} // namespace qarn::serial
