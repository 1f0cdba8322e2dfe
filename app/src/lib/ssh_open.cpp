// ssh_open: a saved SSH connection becomes a live terminal.
//
// The task gathers the credentials, starts the forwarder and the
// connection, and returns; the answer is given from the connection's
// completion on the session worker, so no runtime thread waits for the
// network. A password that is neither typed nor saved is asked for on the
// session's channel once the host is reached (ssh_secret answers it).
#include "json/write.hpp"
#include "lib/commands.hpp"
#include "lib/credentials.hpp"
#include "lib/forwarder.hpp"
#include "lib/open_tail.hpp"
#include "lib/payload.hpp"
#include "runtime/runtime.hpp"
#include "ssh/session.hpp"

namespace qarn::app {
namespace {

struct OpenRequest {
    Uuid connection_id;
    std::optional<Secret> secret;
    vault::Remember remember = vault::Remember::No;
    std::uint32_t cols = 0, rows = 0;
};

// The answers the user gave the session's asks for a password and asked
// the vault to keep, each with the connection of the hop that asked
// (`hops`: chain order, the target last), kept until the login has
// succeeded. The
// lock orders each hand-over before the completion, which can come only
// after the step has used the answer.
struct Asked {
    std::vector<Uuid> hops;
    std::vector<OpenCompletion::Answered> answers;
};

ssh::SshHop hop_of(const Connection& c, SshCredential credential) {
    return ssh::SshHop{c.host, c.port, c.username, std::move(credential)};
}

// A password neither typed nor saved is asked for once the host is reached
// and its key trusted (the session's SecretWanted), as OpenSSH asks.
Result<SshCredential> target_credential(AppState& app, const Connection& conn, std::optional<std::string_view> typed) {
    auto credential = ssh_credential(app, conn, typed);
    if (!credential && !typed && credential.error().has_code("auth.passwordRequired"))
        return SshCredential::asked_password();
    return credential;
}

// Steps before anything is started: the record, the target's credential,
// the jump chain and its credentials. `hops` gets the connection of each
// hop, in chain order, the target last.
Result<ssh::SshParams> gather(AppState& app, const Connection& conn, const OpenRequest& req, std::vector<Uuid>& hops) {
    std::optional<std::string_view> typed;
    if (req.secret) typed = req.secret->view();
    SshCredential credential = TRY(target_credential(app, conn, typed));
    std::vector<Connection> chain = TRY(lock(app.store)->tree().jump_chain(conn.id));
    std::vector<SshCredential> jump_creds = TRY(jump_credentials(app, chain));
    ssh::SshParams params;
    params.target = hop_of(conn, std::move(credential));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        params.jumps.push_back(hop_of(chain[i], std::move(jump_creds[i])));
        hops.push_back(chain[i].id);
    }
    hops.push_back(conn.id);
    // Handed over as saved (validated when stored); the session starts them once its shell is up.
    params.tunnels = conn.tunnels;
    params.cols = req.cols;
    params.rows = req.rows;
    return params;
}

Answer cmd_ssh_open(Call& call) {
    auto app = QARN_NEED(call.state<AppState>());
    OpenRequest req;
    req.connection_id = QARN_NEED(call.args().uuid("connectionId"));
    req.secret = QARN_NEED(call.args().opt_secret("secret"));
    req.remember = QARN_NEED(call.args().boolean("remember")) ? vault::Remember::Yes : vault::Remember::No;
    req.cols = QARN_NEED(call.args().u32("cols"));
    req.rows = QARN_NEED(call.args().u32("rows"));
    shell::ChannelPtr channel = QARN_NEED(call.args().channel("onEvent", call.services()));
    Later later = QARN_NEED(call.later());

    auto conn = find_connection(*app, req.connection_id, Protocol::Ssh);
    if (!conn) return Answer::failure(std::move(conn).take_error());
    std::vector<Uuid> hops;
    auto params = gather(*app, *conn, req, hops);
    if (!params) return Answer::failure(std::move(params).take_error());

    SessionMeta meta{conn->name, conn->host, 1.0f, Protocol::Ssh};
    auto pending = std::make_shared<OpenCompletion>(
        OpenCompletion{app, req.connection_id, std::move(req.secret),
                       req.remember, std::move(meta), std::nullopt, later});
    // The forwarder runs before the connection, so its notices reach the
    // page while it connects.
    pending->pump.emplace(pump_events(Uuid::v4(), app->sessions, app->metas, std::move(channel), kTerminalMarks));
    runtime::Sender<events::SessionEvent> events = pending->pump->events();
    ssh::SshParams ssh_params = std::move(params).take();
    ssh_params.output_gate = pending->pump->gate();
    ssh_params.session_id = pending->pump->id().str();
    // Registered under its id before it starts: session_close of the id,
    // or the page's going away, gives the attempt up at once, and
    // ssh_secret of the id answers its ask for the password.
    ssh::Opening opening;
    auto asked = make_shared_guarded<Asked>(Asked{std::move(hops), {}});
    auto answer = [opening, asked](Secret secret, vault::Remember remember) {
        auto slot = lock(*asked);
        Secret kept = secret.clone();
        auto hop = opening.give_secret(std::move(secret));
        if (!hop || *hop >= slot->hops.size() || remember == vault::Remember::No) return;
        slot->answers.push_back({slot->hops[*hop], std::move(kept), remember});
    };
    pending->pump->begin_opening(Session::opening([opening] { opening.cancel(); }, std::move(answer)));
    auto done = [pending, asked](Result<ssh::SshSession> r) {
        pending->answered = std::move(lock(*asked)->answers);
        complete_open(pending, std::move(r), Session::ssh, "session");
    };
    ssh::connect(std::move(ssh_params), app->known_hosts, std::move(events), std::move(done), opening);
    return Answer::deferred();
}

constexpr Command kCommands[] = {
    {"ssh_open", cmd_ssh_open},
};

} // namespace

std::span<const Command> ssh_open_commands() { return kCommands; }

} // namespace qarn::app
