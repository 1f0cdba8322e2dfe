// Target resolution, the transcript helpers, the list tools and the
// dispatch of run_tool. The SSH tools are in agent_ssh.cpp, the remote
// desktop ones in agent_rdp.cpp.
#include "lib/agent_tools.hpp"

#include "agent/run_line.hpp"
#include "lib/cmd_error.hpp"
#include "model/model_json.hpp"
#include "rdp/session.hpp"
#include "ssh/session.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qarn::app {

// Carries out an agent's tool call: it settles which session is meant, answers the list and open
// tools here, and passes terminal and desktop tools on. take_aim fixes the session beforehand,
// run_tool receives that Aim, and aimed_session confirms later that the session is still there.
// Two shared maps are involved: metas describes the sessions and decides whether one can be aimed
// at, while sessions holds the handles that ssh_of and rdp_of give out. summary, sent_text and
// refusal describe or reject a call without running it.
Result<Contents> run_ssh_tool(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                              runtime::StopSignal* stop); // agent_ssh.cpp

// Without a services object the event is silently dropped.
void AgentHandle::emit(const std::string& name, std::string payload_json) const {
    if (services) services->emit(name, std::move(payload_json));
}

namespace tool_args {

// A missing member, a wrong type and an empty string all look the same to the caller.
std::string text(const json::Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> integer(const json::Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // Tested first because nlohmann's is_number_integer is also true for unsigned values.
    // 9223372036854775808 would turn negative in the signed read below, so it yields nothing
    // instead.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    // A number written with a fraction, even 3.0, is stored as a float and yields nothing.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::string typed(const json::Json& args) {
    std::string out = text(args, "text");
    bool enter = true;
    // Only a real boolean changes the default: the string "false" still adds the Enter.
    if (args.is_object())
        if (auto it = args.find("press_enter"); it != args.end() && it->is_boolean()) enter = it->get<bool>();
    if (enter) out += '\r';
    return out;
}

} // namespace tool_args

// The lock ends with the return, so the caller may keep the copy across a wait, but changes to it
// do not reach the map.
std::optional<SessionMeta> session_meta(AppState& app, const Uuid& id) {
    auto metas = lock(*app.metas);
    auto it = metas->find(id);
    if (it == metas->end()) return std::nullopt;
    return it->second;
}

Result<Uuid> target(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused) {
    if (call.args.is_object()) {
        auto it = call.args.find("session_id");
        // An explicit id decides alone: if it is malformed or its session is gone, the call fails
        // and does not fall back to the focused session. A member that is not a string, such as
        // null, counts as absent.
        if (it != call.args.end() && it->is_string()) {
            auto id = Uuid::parse(it->get<std::string>());
            if (!id || !session_meta(app, *id)) return UserError("agent.noSession");
            return *id;
        }
    }
    // Locked only at this point, because session_meta above takes the same lock itself.
    auto metas = lock(*app.metas);
    if (focused && metas->contains(*focused)) return *focused;
    // With two or more sessions and no usable focus there is no guess, only the error.
    if (metas->size() == 1) return metas->begin()->first;
    return UserError("agent.noSession");
}

// A failed resolution is stored as an empty session, not reported. Tools that need no session can
// therefore still run, and aimed_session raises the error for those that do.
Aim take_aim(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused) {
    Aim aim{focused, std::nullopt};
    if (auto id = target(app, call, focused); id.ok()) aim.session = id.value();
    return aim;
}

Aim take_aim(const AgentHandle& h, const agent::ToolCall& call, const std::optional<Uuid>& focused) {
    Aim aim = take_aim(*h.app, call, focused);
    // The lookup is skipped when no session was resolved. The result is a snapshot: a later change
    // to without_sh does not alter this aim.
    aim.login_shell = aim.session && lock(h.copilot->without_sh)->contains(*aim.session);
    return aim;
}

// Checks again at the time of running, since the session may have closed after the aim was taken.
Result<Uuid> aimed_session(AppState& app, const Aim& aim) {
    if (!aim.session || !session_meta(app, *aim.session)) return UserError("agent.noSession");
    return *aim.session;
}

namespace {

// The registry's entry of a live session, copied out of the lock; one still
// connecting is not live yet.
std::optional<Session> registered(AppState& app, const Uuid& id) {
    auto sessions = lock(*app.sessions);
    auto it = sessions->find(id);
    if (it == sessions->end() || it->second.kind() == Session::Kind::Opening) return std::nullopt;
    return it->second;
}

} // namespace

Result<std::shared_ptr<ssh::SshSession>> ssh_of(AppState& app, const Uuid& id) {
    auto session = registered(app, id);
    if (!session) return UserError("agent.noSession");
    // The cast gives null for an absent handle as well as for another type, so both are reported
    // as the wrong protocol. The returned pointer shares ownership and stays valid after the
    // registry lock is released.
    auto handle = std::dynamic_pointer_cast<ssh::SshSession>(session->terminal_handle());
    if (!handle) return UserError("agent.wrongProtocol").with("expected", "SSH");
    return handle;
}

// Works like ssh_of, but asks the entry for its desktop handle.
Result<std::shared_ptr<rdp::RdpSession>> rdp_of(AppState& app, const Uuid& id) {
    auto session = registered(app, id);
    if (!session) return UserError("agent.noSession");
    auto handle = std::dynamic_pointer_cast<rdp::RdpSession>(session->desktop_handle());
    if (!handle) return UserError("agent.wrongProtocol").with("expected", "RDP");
    return handle;
}

namespace {

// open_connection's description: the saved connection's name, else the
// argument as given.
std::string connection_label(AppState& app, const agent::ToolCall& call) {
    std::string raw = tool_args::text(call.args, "connection_id");
    if (auto id = Uuid::parse(raw)) {
        auto store = lock(app.store);
        // The pointer leads into the store, so the name is copied into the result while the lock
        // is still held.
        if (const Connection* c = store->connection(*id)) return c->name;
    }
    return raw;
}

// What a summary shows of the call's own arguments.
std::string detail(const agent::ToolCall& call) {
    const std::string& name = call.name;
    if (name == "run_command") return tool_args::text(call.args, "command");
    if (name == "type_in_terminal" || name == "rdp_type") return tool_args::text(call.args, "text");
    if (name == "rdp_keys") return tool_args::text(call.args, "keys");
    // A missing coordinate is shown as 0, the value the action uses for it.
    if (name == "rdp_move" || name == "rdp_click" || name == "rdp_scroll")
        return "(" + std::to_string(tool_args::integer(call.args, "x").value_or(0)) + ", " +
               std::to_string(tool_args::integer(call.args, "y").value_or(0)) + ")";
    return {};
}

} // namespace

// Reads the aim's snapshot and not the current set, so the answer is the same when the call is
// gated and when it runs.
bool in_login_shell(const agent::ToolCall& call, const Aim& aim) {
    return call.name == "run_command" && aim.login_shell;
}

AnyError line_feed_error() {
    return UserError("agent.lineFeed")
        .caused_by(AnyError::text("a line feed may only stand between the commands of a read-only line: join "
                                  "commands with ; and keep quoted text on one line"));
}

std::optional<AnyError> refusal(const agent::ToolCall& call) {
    // Applies the same run_line test as run_command, but needs no session, so it can be made
    // before approval.
    if (call.name != "run_command" || agent::run_line(tool_args::text(call.args, "command"))) return std::nullopt;
    return line_feed_error();
}

std::string summary(AppState& app, const agent::ToolCall& call, const std::optional<Uuid>& focused) {
    // This aim never has login_shell set, which does not matter because the summary does not read
    // it.
    return summary(app, call, take_aim(app, call, focused));
}

std::string summary(AppState& app, const agent::ToolCall& call, const Aim& aim) {
    if (call.name == "open_connection") return connection_label(app, call);
    std::string label;
    // If the session has closed since, its name is gone and only the detail is shown. With both
    // present the result reads like "web1: ls -l".
    if (aim.session)
        if (auto meta = session_meta(app, *aim.session)) label = meta->name;
    std::string shown = detail(call);
    if (!label.empty() && !shown.empty()) return label + ": " + shown;
    return label.empty() ? shown : label;
}

std::string sent_text(AppState& app, const agent::ToolCall& call) {
    if (call.name == "open_connection") return connection_label(app, call);
    // Uses typed() so that the added carriage return is part of the text; detail() would leave it
    // out.
    if (call.name == "type_in_terminal") return tool_args::typed(call.args);
    return detail(call);
}

std::string display_output(const Contents& content) {
    constexpr std::size_t kKeep = 4000;
    std::string out;
    bool first = true;
    for (const auto& c : content) {
        if (!first) out += '\n';
        first = false;
        if (const auto* t = std::get_if<agent::TextContent>(&c))
            out += t->text;
        else
            out += "[screenshot]";
    }
    // Counts Unicode characters, not bytes, so the cut below cannot split a UTF-8 sequence. The
    // ellipsis comes on top of the 4,000 kept.
    if (text::scalar_count(out) <= kKeep) return out;
    out.resize(text::scalar_offset(out, kKeep));
    return out + "\u2026";
}

std::string clip(std::string_view text) {
    // Head and tail must add up to the limit, because the marker reports n - kLimit as the number
    // left out. For 20,000 characters it keeps the first 4,000 and those from 8,000 on, and
    // reports 4,000 omitted.
    constexpr std::size_t kLimit = 16000, kHead = 4000, kTail = 12000;
    std::size_t n = text::scalar_count(text);
    if (n <= kLimit) return std::string(text);
    std::size_t head_end = text::scalar_offset(text, kHead);
    std::size_t tail_start = text::scalar_offset(text, n - kTail);
    return std::string(text.substr(0, head_end)) + "\n[\u2026 " + std::to_string(n - kLimit) +
           " characters omitted \u2026]\n" + std::string(text.substr(tail_start));
}

Contents json_text(const json::Json& value) {
    std::string text;
    try {
        text = json::dump_pretty(value);
    } catch (const std::exception&) {
        // A value that cannot be serialised gives an empty text, so the exception does not leave
        // the tool.
        text.clear();
    }
    return {agent::text_content(text)};
}

namespace {

Contents list_connections(AppState& app) {
    // Held until the rows are built, because tree refers to the store's own data.
    auto store = lock(app.store);
    const Tree& tree = store->tree();
    json::Json rows = json::Json::array();
    for (const Connection& c : tree.connections) {
        std::vector<std::string> names;
        std::optional<Uuid> at = c.folder_id;
        // The store keeps no cycles; the bound only guards the walk.
        for (std::size_t steps = 0; at && steps <= tree.folders.size(); ++steps) {
            auto f =
                std::find_if(tree.folders.begin(), tree.folders.end(), [&](const Folder& x) { return x.id == *at; });
            // A parent id with no matching folder ends the path with the names found so far.
            if (f == tree.folders.end()) break;
            names.push_back(f->name);
            at = f->parent_id;
        }
        std::string folder;
        // The walk collected names from the innermost folder outwards, so they are joined in
        // reverse: "db" then "prod" becomes "prod / db".
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            folder += (folder.empty() ? "" : " / ") + *it;
        json::Json row = json::Json::object();
        row["connection_id"] = c.id.str();
        row["name"] = c.name;
        row["protocol"] = protocol_name(c.protocol);
        row["host"] = c.host;
        row["port"] = c.port;
        row["user"] = c.username;
        row["folder"] = folder;
        rows.push_back(std::move(row));
    }
    return json_text(rows);
}

Contents list_sessions(AppState& app, const std::optional<Uuid>& focused) {
    std::vector<std::pair<Uuid, SessionMeta>> copy;
    {
        auto metas = lock(*app.metas);
        // Copies the entries so that the metadata lock is free again before ssh_of takes the
        // sessions lock for each row.
        copy.assign(metas->begin(), metas->end());
    }
    json::Json rows = json::Json::array();
    for (const auto& [id, meta] : copy) {
        json::Json row = json::Json::object();
        row["session_id"] = id.str();
        row["name"] = meta.name;
        row["protocol"] = protocol_name(meta.protocol);
        row["host"] = meta.host;
        // Stays null for a desktop, for a session still connecting, and for a terminal whose
        // directory is not known.
        row["cwd"] = nullptr;
        if (auto ssh = ssh_of(app, id); ssh.ok())
            if (auto cwd = ssh.value()->cwd()) row["cwd"] = *cwd;
        row["active"] = focused && *focused == id;
        rows.push_back(std::move(row));
    }
    return json_text(rows);
}

// Only asks the application to open the connection and returns at once, so success does not mean
// that a session exists yet.
Result<Contents> open_connection(const AgentHandle& h, const agent::ToolCall& call) {
    auto id = Uuid::parse(tool_args::text(call.args, "connection_id"));
    if (!id) return UserError("conn.notFound");
    {
        // The block releases the store before the event goes out, so a handler that needs the
        // store is not held up by this lock.
        auto store = lock(h.app->store);
        if (!store->connection(*id)) return UserError("conn.notFound");
    }
    json::Json payload = json::Json::object();
    payload["connectionId"] = id->str();
    h.emit("agent-open-connection", json::dump_compact(payload));
    return Contents{agent::text_content("Opening the connection in a new tab. The user may be asked for a password. "
                                        "Call list_sessions in a few seconds to get its session_id.")};
}

} // namespace

Result<Contents> run_tool(const AgentHandle& h, const agent::ToolCall& call, const Aim& aim,
                          runtime::StopSignal* stop) {
    const std::string& name = call.name;
    // These first three tools do not use aim.session, so they work even when no session could be
    // resolved.
    if (name == "list_connections") return list_connections(*h.app);
    if (name == "list_sessions") return list_sessions(*h.app, aim.focused);
    if (name == "open_connection") return open_connection(h, call);
    // read_screen takes this path for desktops too; run_ssh_tool answers with a screenshot when
    // the session has no terminal.
    if (name == "run_command" || name == "type_in_terminal" || name == "read_screen")
        return run_ssh_tool(h, call, aim, stop);
    if (name == "rdp_move" || name == "rdp_click" || name == "rdp_scroll" || name == "rdp_type" || name == "rdp_keys")
        return rdp_action(h, call, aim, stop);
    return UserError("agent.unknownTool").with("tool", name);
}

} // namespace qarn::app
