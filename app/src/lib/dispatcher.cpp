/*
 * Routes a page call to its registered handler and sees that it gets one reply. GUI commands run
 * and reply inside handle_invoke; the others run in a spawned task whose answer is posted back to
 * the GUI thread. Both paths turn exceptions into failure answers through run_command. Later holds
 * the reply of a task command in a shared state, which lets the first answer through and sends a
 * failure if its last holder disappears unanswered.
 */
#include "lib/dispatcher.hpp"

#include <string.h>

#include "json/write.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>

namespace qarn::app {

Answer Answer::value(std::string json_text) { return Answer(true, std::move(json_text)); }
Answer Answer::null() { return Answer(true, "null"); }
Answer Answer::failure(AnyError error) { return failure(to_err(std::move(error))); }
Answer Answer::failure(const CmdError& error) { return Answer(false, error.to_json()); }
Answer Answer::refusal(std::string text) { return Answer(false, json::quote(text)); }
Answer Answer::deferred() {
    Answer a(true, "null");
    a.m_deferred = true;
    return a;
}

void Answer::deliver(const shell::Reply& reply) const {
    if (m_ok)
        reply.ok(m_json);
    else
        reply.err(m_json);
}

struct Later::State {
    std::function<void(Answer)> send;
    std::atomic<bool> answered{false};

    void answer(Answer a) {
        // The atomic exchange lets exactly one caller through, even when a job and a failure
        // callback race on different threads.
        if (answered.exchange(true)) return;
        send(std::move(a));
    }
    ~State() {
        if (answered.load()) return;
        try {
            send(Answer::failure(AnyError::text("the command ended without an answer")));
        } catch (...) { // never out of a destructor; the log has the job's failure
        }
    }
};

Later::Later(std::function<void(Answer)> send) : m_state(std::make_shared<State>()) {
    m_state->send = std::move(send);
}

void Later::answer(Answer answer) const { m_state->answer(std::move(answer)); }

std::function<void()> Later::answering(std::function<Answer()> job) const {
    // The closure shares the state, keeping the call open until the job ends. If job() throws,
    // nothing is answered here and the state stays free for answering_failure.
    return [state = m_state, job = std::move(job)] { state->answer(job()); };
}

std::function<void(const std::string&)> Later::answering_failure() const {
    return [state = m_state](const std::string& what) { state->answer(Answer::failure(AnyError::text(what))); };
}

void Later::in_fiber(std::function<Answer()> job) const {
    runtime::spawn_fiber(answering(std::move(job)), answering_failure());
}

void Later::on_blocking_pool(std::function<Answer()> job) const {
    runtime::spawn_blocking(answering(std::move(job)), answering_failure());
}

void Dispatcher::add(std::span<const Command> commands) {
    for (const Command& c : commands) {
        auto runs = placement(c.name);
        if (!runs) throw std::logic_error("command not in the table: " + std::string(c.name));
        // The map keys are views, so the text of the command names must outlive the dispatcher.
        if (!m_commands.emplace(c.name, Entry{c.run, *runs}).second)
            throw std::logic_error("command added twice: " + std::string(c.name));
    }
}

std::vector<std::string_view> Dispatcher::registered() const {
    std::vector<std::string_view> names;
    for (const auto& [name, entry] : m_commands) names.push_back(name);
    return names;
}

namespace {

Answer run_command(Handler run, Call& call) {
    try {
        return run(call);
    } catch (const std::exception& e) {
        return Answer::failure(AnyError::text(e.what()));
    } catch (...) {
        return Answer::failure(AnyError::text("unknown exception"));
    }
}

} // namespace

namespace {

// A command's argument text, wiped (its whole buffer) when released.
struct WipedText {
    std::string text;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    ~WipedText() {
        // Growing to the capacity does not reallocate, and it brings the spare bytes behind the
        // text into the range wiped next.
        text.resize(text.capacity());
        ::explicit_bzero(text.data(), text.size());
    }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
};

} // namespace

bool Dispatcher::handle_invoke(shell::Services& services, const std::string& command, std::string args_text,
                               shell::Reply reply) const {
    auto it = m_commands.find(command);
    if (it == m_commands.end()) return false;
    const Entry entry = it->second;
    // The text may carry a password or a key: it is wiped once the command
    // has read it, wherever the task's copies of the closure end up.
    auto args = std::make_shared<WipedText>(std::move(args_text));
    if (entry.runs == Runs::Gui) {
        Call call(command, args->text, m_states, services);
        Answer answer = run_command(entry.run, call);
        // This Call was built without a later callback, so a deferred answer could never arrive;
        // the page gets a refusal instead.
        if (answer.is_deferred()) answer = Answer::refusal("command `" + command + "` cannot answer later");
        answer.deliver(reply);
        return true;
    }
    // services and the states are captured by reference and must outlive the task; command, args
    // and reply are owned by the closure.
    runtime::spawn([&services, &states = m_states, entry, command, args = std::move(args), reply] {
        auto post = [&services, reply](Answer answer) {
            services.post([answer = std::move(answer), reply] { answer.deliver(reply); });
        };
        Call call(command, args->text, states, services, post);
        Answer answer = run_command(entry.run, call);
        // A deferred command posts its own answer once, through Call::later().
        if (!answer.is_deferred()) call.later().value().answer(std::move(answer));
    });
    return true;
}

} // namespace qarn::app
