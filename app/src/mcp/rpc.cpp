#include "mcp/rpc.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qarn::app::mcp {
namespace {

using json::Json;
using json::Value;

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr const char* kDefaultProtocol = "2025-06-18";
constexpr const char* kInstructions =
    "Tools to use the user's open Qarnview sessions: run commands over SSH, read terminal screens, and "
    "see/control Windows desktops over RDP. Call list_sessions first. Actions may wait for the user's approval "
    "in the app.";

std::string success(const Value& id, std::string_view result_json) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += id.dump();
    out += R"(,"result":)";
    out += result_json;
    out += '}';
    return out;
}

const Value* member(const Value* object, std::string_view key) {
    return object && object->is_object() ? object->find(key) : nullptr;
}

std::string initialize_result(const std::string& version, const Value* params) {
    const Value* asked = member(params, "protocolVersion");
    Json j = Json::object();
    j["protocolVersion"] = asked && asked->is_string() ? asked->str() : std::string(kDefaultProtocol);
    j["capabilities"] = Json::object({{"tools", Json::object({{"listChanged", false}})}});
    Json info = Json::object();
    info["name"] = "qarnview";
    info["version"] = version;
    j["serverInfo"] = std::move(info);
    j["instructions"] = kInstructions;
    return json::dump_compact(j);
}

// The catalogue is fixed data, so its list is written once.
const std::string& tools_list_result() {
    static const std::string text = [] {
        Json list = Json::array();
        for (auto& tool : agent::tools()) {
            Json entry = Json::object();
            entry["name"] = tool.name;
            entry["description"] = tool.description;
            entry["inputSchema"] = tool.parameters;
            list.push_back(std::move(entry));
        }
        Json j = Json::object();
        j["tools"] = std::move(list);
        return json::dump_compact(j);
    }();
    return text;
}

bool in_catalogue(const std::string& name) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (auto& tool : agent::tools())
            out.push_back(tool.name);
        return out;
    }();
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

std::string tool_result_json(const agent::ToolResult& result) {
    Json content = Json::array();
    for (const auto& piece : result.content) {
        Json entry = Json::object();
        if (const auto* text = std::get_if<agent::TextContent>(&piece)) {
            entry["type"] = "text";
            entry["text"] = text->text;
        } else {
            const auto& image = std::get<agent::ImageContent>(piece);
            entry["type"] = "image";
            entry["data"] = image.data;
            entry["mimeType"] = image.mime;
        }
        content.push_back(std::move(entry));
    }
    Json j = Json::object();
    j["content"] = std::move(content);
    j["isError"] = result.is_error;
    return json::dump_compact(j);
}

void call_tool(const RpcContext& ctx, const Value& id, const Value* params, Answered done) {
    const Value* name_value = member(params, "name");
    std::string name = name_value && name_value->is_string() ? name_value->str() : std::string();
    if (!in_catalogue(name)) return done(rpc_error(id, kInvalidParams, "unknown tool: " + name));
    const Value* arguments = member(params, "arguments");
    Json args = arguments ? to_json(*arguments) : Json::object();
    ctx.run_tool(name, std::move(args), ctx.abandon, [id_copy = id, done = std::move(done)](agent::ToolResult result) {
        done(success(id_copy, tool_result_json(result)));
    });
}

Json number_json(const Value& v) {
    const std::string& text = v.number_text();
    const char* first = text.data();
    const char* last = first + text.size();
    if (v.number_is_integer()) {
        std::int64_t i = 0;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return u;
    }
    double d = std::strtod(text.c_str(), nullptr);
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Runs the elements of a batch one after another. A step that answers at
// once continues the loop; a step that waits continues it from its own
// completion, so a long batch of quick answers never deepens the stack.
class BatchRun : public std::enable_shared_from_this<BatchRun> {
  public:
    BatchRun(RpcContext ctx, std::shared_ptr<const Value> body, Answered done)
        : m_ctx(std::move(ctx)), m_body(std::move(body)), m_done(std::move(done)) {}

    void step() {
        const auto& items = m_body->items();
        while (m_next < items.size() && !m_ctx.abandon->raised()) {
            const Value& message = items[m_next++];
            // 0: the callback has not run yet; 1: it ran inside dispatch;
            // 2: dispatch returned first, so the callback goes on.
            auto phase = std::make_shared<std::atomic<int>>(0);
            dispatch(m_ctx, message, [self = shared_from_this(), phase](std::optional<std::string> answer) {
                if (answer) self->m_answers.push_back(std::move(*answer));
                int expected = 0;
                if (!phase->compare_exchange_strong(expected, 1)) self->step();
            });
            int expected = 0;
            if (phase->compare_exchange_strong(expected, 2)) return;
        }
        finish();
    }

  private:
    void finish() {
        if (m_answers.empty()) return m_done(std::nullopt);
        std::string out = "[";
        for (std::size_t i = 0; i < m_answers.size(); ++i) {
            if (i) out += ',';
            out += m_answers[i];
        }
        out += ']';
        m_done(std::move(out));
    }

    RpcContext m_ctx;
    std::shared_ptr<const Value> m_body;
    Answered m_done;
    std::size_t m_next = 0;
    std::vector<std::string> m_answers;
};

} // namespace

void Abandon::raise() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(m_mutex);
        if (m_raised) return;
        m_raised = true;
        listeners.swap(m_listeners);
    }
    for (auto& fn : listeners)
        fn();
}

bool Abandon::raised() const {
    std::lock_guard lock(m_mutex);
    return m_raised;
}

void Abandon::on_raise(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_raised) {
            m_listeners.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

std::string rpc_error(const Value& id, std::int64_t code, std::string_view message) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += id.dump();
    out += R"(,"error":{"code":)";
    out += std::to_string(code);
    out += R"(,"message":)";
    out += json::quote(message);
    out += "}}";
    return out;
}

void dispatch(const RpcContext& ctx, const Value& message, Answered done) {
    const Value* id = message.is_object() ? message.find("id") : nullptr;
    if (!id) return done(std::nullopt);
    const Value* method_value = message.find("method");
    std::string method = method_value && method_value->is_string() ? method_value->str() : std::string();
    const Value* params = message.find("params");
    if (method == "ping") return done(success(*id, "{}"));
    if (method == "initialize") return done(success(*id, initialize_result(ctx.version, params)));
    if (method == "tools/list") return done(success(*id, tools_list_result()));
    if (method == "tools/call") return call_tool(ctx, *id, params, std::move(done));
    done(rpc_error(*id, kMethodNotFound, "method not found: " + method));
}

void dispatch_body(RpcContext ctx, std::shared_ptr<const Value> body, Answered done) {
    if (!body->is_array()) {
        const Value& message = *body;
        dispatch(ctx, message, [body, done = std::move(done)](std::optional<std::string> a) { done(std::move(a)); });
        return;
    }
    std::make_shared<BatchRun>(std::move(ctx), std::move(body), std::move(done))->step();
}

Json to_json(const Value& v) {
    switch (v.kind()) {
    case json::Kind::Null:
        return nullptr;
    case json::Kind::Bool:
        return v.boolean();
    case json::Kind::Number:
        return number_json(v);
    case json::Kind::String:
        return v.str();
    case json::Kind::Array: {
        Json out = Json::array();
        for (const auto& item : v.items())
            out.push_back(to_json(item));
        return out;
    }
    case json::Kind::Object: {
        Json out = Json::object();
        for (const auto& m : v.members())
            out[m.key] = to_json(m.value);
        return out;
    }
    }
    return nullptr;
}

} // namespace qarn::app::mcp
