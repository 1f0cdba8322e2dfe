// The command dispatcher: every invoke of the page goes through
// Dispatcher::handle_invoke.
//
// A command family registers its commands with add(); where each runs (the
// GUI thread during the call, or a task on the async runtime) comes from
// the one command table in command_table.cpp, never from the family. A
// GUI command resolves its states, reads its arguments and replies before
// handle_invoke returns; a task command does all of that inside its task,
// and its reply is posted to the GUI thread. A task command that learns its
// outcome on another thread (a connection's completion) takes call.later()
// and returns Answer::deferred(); it then posts its answer once through it.
//
// Writing a command:
//   Answer snippet_delete(Call& call) {
//       auto tools = QARN_NEED(call.state<ToolsState>());   // states first
//       Uuid id = QARN_NEED(call.args().uuid("id"));        // then arguments, in table order
//       ...
//       return Answer::value(json_text);  // or Answer::null(), Answer::failure(error)
//   }
#pragma once

#include "error/result.hpp"
#include "lib/args.hpp"
#include "lib/cmd_error.hpp"
#include "lib/states.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::app {

enum class Runs { Gui, Task };

// Where a command of the table runs; nullopt for a name that is not in it.
std::optional<Runs> placement(std::string_view command);
// Every command of the table, in table order.
std::span<const std::string_view> command_names();

// The reply of one command.
class Answer {
public:
    static Answer value(std::string json_text); // compact JSON of the result
    static Answer null();
    static Answer failure(AnyError error);      // as its CmdError
    static Answer failure(const CmdError& error);
    static Answer refusal(std::string text);    // plain text, sent as a JSON string
    // A task command that answers later through Call::later(); nothing is
    // sent when it returns.
    static Answer deferred();

    bool ok() const { return m_ok; }
    bool is_deferred() const { return m_deferred; }
    const std::string& json() const { return m_json; }
    void deliver(const shell::Reply& reply) const;

private:
    Answer(bool ok, std::string json) : m_ok(ok), m_json(std::move(json)) {}
    bool m_ok;
    bool m_deferred = false;
    std::string m_json;
};

// The reply of a task command that answers from another thread (a
// connection's completion callback): answer() posts it to the GUI thread.
// Copies share one answer: the first answer() counts and later ones are
// dropped, and when the last copy goes away unanswered (a job that ended
// by an exception on a thread that caught it, a callback dropped unrun)
// the call is answered with a CmdError saying so, so the page's call never
// waits for ever. Any thread.
class Later {
public:
    explicit Later(std::function<void(Answer)> send);
    void answer(Answer answer) const;
    // Runs job as a fiber (runtime::spawn_fiber) / on the blocking pool and
    // answers what it returns; an exception escaping it answers a CmdError
    // with the exception's text. A job that waits on a peer belongs in a
    // fiber; the pool is for work that blocks a short, bounded time.
    void in_fiber(std::function<Answer()> job) const;
    void on_blocking_pool(std::function<Answer()> job) const;

private:
    struct State;
    std::function<void()> answering(std::function<Answer()> job) const;
    std::function<void(const std::string&)> answering_failure() const;
    std::shared_ptr<State> m_state;
};

// One invocation as a command sees it.
class Call {
public:
    Call(std::string_view command, std::string_view args_text, const States& states, shell::Services& services,
         std::function<void(Answer)> later = {})
        : m_command(command), m_args(command, args_text), m_states(states), m_services(services) {
        if (later) m_later.emplace(std::move(later));
    }

    std::string_view command() const { return m_command; }
    const Args& args() const { return m_args; }
    shell::Services& services() const { return m_services; }
    // For a task command that then returns Answer::deferred(); every call
    // hands out the same answer. A GUI command has none: its deferred
    // answer is refused.
    Result<Later> later() const {
        if (m_later) return *m_later;
        return AnyError::text("command `" + m_command + "` cannot answer later");
    }
    // A managed state; refused with a plain text naming the command when it
    // is not registered.
    template <class T>
    Result<std::shared_ptr<T>> state() const {
        if (auto s = m_states.get<T>()) return s;
        return AnyError::text("state not managed for command `" + m_command + "`");
    }

private:
    std::string m_command;
    Args m_args;
    const States& m_states;
    shell::Services& m_services;
    std::optional<Later> m_later;
};

using Handler = Answer (*)(Call&);

struct Command {
    std::string_view name;
    Handler run;
};

class Dispatcher {
public:
    explicit Dispatcher(const States& states) : m_states(states) {}

    // Registers commands. A name outside the command table, or one added
    // twice, is a programming error: throws std::logic_error.
    void add(std::span<const Command> commands);
    bool has(std::string_view name) const { return m_commands.contains(name); }
    std::vector<std::string_view> registered() const;

    // GUI thread. Answers false, replying nothing and touching nothing, for
    // a name that is not registered (names compare exactly). Otherwise runs
    // or starts the command and answers true; the reply goes through `reply`
    // exactly once. An exception escaping a command becomes one text part.
    bool handle_invoke(shell::Services& services, const std::string& command, std::string args_text,
                       shell::Reply reply) const;

private:
    struct Entry {
        Handler run;
        Runs runs;
    };
    const States& m_states;
    std::map<std::string_view, Entry, std::less<>> m_commands;
};

} // namespace qarn::app

// Yields the value of a Result, or returns the refusal of the command.
#define QARN_NEED(...)                                                                  \
    ({                                                                                  \
        auto qarn_need_result_ = (__VA_ARGS__);                                         \
        if (!qarn_need_result_.ok())                                                    \
            return ::qarn::app::Answer::refusal(qarn_need_result_.error().display());   \
        std::move(qarn_need_result_).take();                                            \
    })
