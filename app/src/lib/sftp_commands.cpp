// The six SFTP commands of the remote file browser. Each reads its
// arguments, looks up the live SSH session ("ssh.sessionClosed" when the id
// names none), and asks for the session's SFTP client (opened by the first
// command of the session); once it is there, the operation runs as a fiber
// and answers through Later. The operations wait on their replies with the
// fiber parked, so a server that is slow to answer, or never answers,
// holds no thread of the process.
#include "json/read.hpp"
#include "json/write.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "sftp/progress.hpp"
#include "sftp/sftp.hpp"

#include <nlohmann/json.hpp>

namespace qarn::app {
namespace {

// Returns a copy of the session, so the map's lock is held for the look-up only and not during the
// transfer that follows.
Result<ssh::SshSession> ssh_session(AppState& app, const Uuid& id) {
    auto map = lock(*app.sessions);
    // An unknown id and a session whose terminal is not an SSH one both fall through to the same
    // error, because the cast then gives null.
    auto it = map->find(id);
    if (it != map->end())
        if (auto* s = dynamic_cast<ssh::SshSession*>(it->second.terminal())) return *s;
    return AnyError(UserError("ssh.sessionClosed"));
}

// Keeps the order of the items. The first item that is not a string refuses the whole list, and an
// empty array is accepted as an empty list.
Result<std::vector<std::string>> read_texts(const json::Value& v) {
    if (!v.is_array()) return AnyError::text("invalid type: " + json::describe_value(v) + ", expected a sequence");
    std::vector<std::string> out;
    for (const auto& item : v.items()) out.push_back(TRY(json::read_string(item)));
    return out;
}

// As read_texts, but each item goes through read_path, because these name files on this machine.
Result<std::vector<std::filesystem::path>> read_paths(const json::Value& v) {
    if (!v.is_array()) return AnyError::text("invalid type: " + json::describe_value(v) + ", expected a sequence");
    std::vector<std::filesystem::path> out;
    for (const auto& item : v.items()) out.push_back(TRY(read_path(item)));
    return out;
}

// Takes the session's client and answers op's outcome from a fiber.
template <class Op>
Answer run_sftp(Call& call, ssh::SshSession session, Op op) {
    // Taken before the client is asked for, so a call that cannot be answered later fails here
    // with nothing started.
    Later later = QARN_NEED(call.later());
    // Runs once the client is there or has failed, possibly after the command has returned. `op`
    // must therefore own what it uses; the commands below capture copies. The lambda is mutable
    // because it moves `op` onwards, which also means that it can serve one call only.
    session.sftp([op = std::move(op), later](Result<sftp::Sftp> client) mutable {
        if (!client.ok()) return later.answer(Answer::failure(std::move(client).take_error()));
        // The client moves into the fiber's lambda, so the reference that `op` receives stays
        // valid until the operation has returned its answer.
        later.in_fiber([op = std::move(op), client = std::move(client).take()]() mutable { return op(client); });
    });
    return Answer::deferred();
}

// Turns an operation without a result into an answer: null on success, else its error.
Answer done(Result<void> r) { return r.ok() ? Answer::null() : Answer::failure(std::move(r).take_error()); }

// One reporter per file over the command's channel; a failed send is ignored.
sftp::ReporterMaker reporters(shell::ChannelPtr channel) {
    // The outer function is called for each file and makes a fresh throttle, so the reports of one
    // file do not hold back those of the next.
    return [channel](const std::string& file, std::uint64_t index, std::uint64_t count) -> sftp::Reporter {
        // Shared, so that copies of one reporter keep a common record of when the last report was
        // due.
        auto throttle = std::make_shared<sftp::ProgressThrottle>(sftp::ProgressThrottle::Clock::now());
        return [channel, throttle, file, index, count](std::uint64_t done, std::uint64_t total) {
            // Asked before the JSON is built, so a report that is not due costs next to nothing.
            if (!throttle->due(done, total, sftp::ProgressThrottle::Clock::now())) return;
            json::Json j = json::Json::object();
            j["file"] = file;
            j["index"] = index;
            j["count"] = count;
            j["done"] = done;
            j["total"] = total;
            channel->send_json(json::dump_compact(j));
        };
    };
}

// Here the operation has a result of its own, so it builds the answer itself instead of going
// through done().
Answer cmd_sftp_list(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string path = QARN_NEED(call.args().text("path"));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    return run_sftp(call, std::move(session).take(), [path](sftp::Sftp& s) {
        auto listing = s.list(path);
        if (!listing.ok()) return Answer::failure(std::move(listing).take_error());
        return Answer::value(sftp::to_json(listing.value()));
    });
}

// All arguments are read before the session is looked up, so a malformed call is refused as such
// even when the session has ended.
Answer cmd_sftp_download(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    auto remote = QARN_NEED(call.args().required<std::vector<std::string>>("remotePaths", read_texts));
    auto local_dir = QARN_NEED(call.args().path("localDir"));
    auto channel = QARN_NEED(call.args().channel("onProgress", call.services()));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    // Comes after the session check: an empty list answers null on a live session without asking
    // for an SFTP client, but still fails on a closed one.
    if (remote.empty()) return Answer::null();
    return run_sftp(call, std::move(session).take(), [remote, local_dir, channel](sftp::Sftp& s) {
        return done(s.download(remote, local_dir, reporters(channel)));
    });
}

// The mirror of the download: the list holds local paths, and the target folder is remote text
// that is passed on as it came.
Answer cmd_sftp_upload(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    auto local = QARN_NEED(call.args().required<std::vector<std::filesystem::path>>("localPaths", read_paths));
    std::string remote_dir = QARN_NEED(call.args().text("remoteDir"));
    auto channel = QARN_NEED(call.args().channel("onProgress", call.services()));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    // Nothing to send, so no client is asked for and no progress is reported.
    if (local.empty()) return Answer::null();
    return run_sftp(call, std::move(session).take(), [local, remote_dir, channel](sftp::Sftp& s) {
        return done(s.upload(local, remote_dir, reporters(channel)));
    });
}

// The page sends the parent folder and the new name apart; they are joined here, before the
// operation is queued, so the fiber carries just the finished path.
Answer cmd_sftp_mkdir(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string dir = QARN_NEED(call.args().text("dir"));
    std::string name = QARN_NEED(call.args().text("name"));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    return run_sftp(call, std::move(session).take(),
                    [path = sftp::join(dir, name)](sftp::Sftp& s) { return done(s.create_dir(path)); });
}

// Both ends are passed on as the page sent them, with no joining as in mkdir, so a bare name in
// `to` is not placed beside `from` here.
Answer cmd_sftp_rename(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string from = QARN_NEED(call.args().text("from"));
    std::string to = QARN_NEED(call.args().text("to"));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    return run_sftp(call, std::move(session).take(), [from, to](sftp::Sftp& s) { return done(s.rename(from, to)); });
}

// Whether the path is a folder is taken from the page's flag; this command does not ask the server
// about it first.
Answer cmd_sftp_delete(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    Uuid id = QARN_NEED(call.args().uuid("sessionId"));
    std::string path = QARN_NEED(call.args().text("path"));
    bool is_dir = QARN_NEED(call.args().boolean("isDir"));
    auto session = ssh_session(*app, id);
    if (!session.ok()) return Answer::failure(std::move(session).take_error());
    return run_sftp(call, std::move(session).take(), [path, is_dir](sftp::Sftp& s) {
        return done(s.remove(path, is_dir ? sftp::IsDir::Yes : sftp::IsDir::No));
    });
}

// The names the page calls. Each handler returns a deferred answer once its operation is under
// way, and a direct one when it fails before that or has nothing to do.
constexpr Command kCommands[] = {
    {"sftp_list", cmd_sftp_list},         {"sftp_download", cmd_sftp_download}, {"sftp_upload", cmd_sftp_upload},
    {"sftp_mkdir", cmd_sftp_mkdir},       {"sftp_rename", cmd_sftp_rename},     {"sftp_delete", cmd_sftp_delete},
};

} // namespace

std::span<const Command> sftp_commands() { return kCommands; }

} // namespace qarn::app
