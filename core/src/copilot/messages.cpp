// The conversation in the chat file's "messages" form: roles with typed
// parts, call ids as {"provider": id} or {"local": uuid}, pictures as
// Base64 image parts with their media type.
#include "copilot/run.hpp"

#include "text/uuid.hpp"

#include <nlohmann/json.hpp>

namespace qarn::copilot {
namespace {

using json::Json;

// The key only records where the id came from. The length test comes on top of the parse so that
// just the 36-character form counts as local. An empty id is written as {"provider": ""}, which
// call_id_of reads back as empty.
Json call_id_json(const std::string& id) {
    Json j = Json::object();
    // Ids made here are UUIDs; providers use their own forms.
    j[Uuid::parse(id) && id.size() == 36 ? "local" : "provider"] = id;
    return j;
}

// Ignores the key, so "local" and "provider" ids read alike and a call still matches its result.
// The size test also keeps begin() off an empty object. A malformed id gives an empty string, not
// an error.
std::string call_id_of(const Json& j) {
    if (!j.is_object() || j.size() != 1) return {};
    const Json& v = j.begin().value();
    return v.is_string() ? v.get<std::string>() : std::string();
}

Json text_json(const std::string& text) {
    Json j = Json::object();
    j["type"] = "text";
    j["text"] = text;
    return j;
}

// The stored form knows two picture types: "image/jpeg" becomes "jpeg" and every other type "png".
// read_content applies the same default on the way back.
Json content_json(const agent::Content& c) {
    if (const auto* t = std::get_if<agent::TextContent>(&c)) return text_json(t->text);
    const auto& img = std::get<agent::ImageContent>(c);
    Json data = Json::object();
    data["type"] = "base64";
    data["value"] = img.data;
    Json j = Json::object();
    j["type"] = "image";
    j["data"] = std::move(data);
    j["media_type"] = img.mime == "image/jpeg" ? "jpeg" : "png";
    return j;
}

Json part_json(const MessagePart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) return text_json(t->text);
    Json j = Json::object();
    if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        j["type"] = "toolcall";
        j["id"] = call_id_json(call->id);
        Json fn = Json::object();
        fn["name"] = call->name;
        // Arguments are stored as an object in every case, so a null or array value becomes {}.
        fn["arguments"] = call->args.is_object() ? call->args : Json::object();
        j["function"] = std::move(fn);
        return j;
    }
    const auto& r = std::get<ToolResultPart>(part);
    j["type"] = "toolresult";
    j["call"] = call_id_json(r.call_id);
    j["name"] = r.name;
    Json content = Json::array();
    for (const auto& c : r.content)
        content.push_back(content_json(c));
    j["content"] = std::move(content);
    // Written only when true; read_part takes a missing member as false.
    if (r.is_error) j["is_error"] = true;
    return j;
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// apart from a stored "".
std::string string_at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<agent::Content> read_content(const Json& part) {
    std::string type = string_at(part, "type");
    if (type == "text") return agent::text_content(string_at(part, "text"));
    // A "json" item turns into text holding its compact dump, so it is written back as a "text"
    // part when the chat is stored again.
    if (type == "json" && part.contains("value")) return agent::text_content(json::dump_compact(part["value"]));
    if (type != "image") return std::nullopt;
    auto data = part.find("data");
    if (data == part.end() || !data->is_object() || string_at(*data, "type") != "base64") return std::nullopt;
    std::string mime = string_at(part, "media_type") == "jpeg" ? "image/jpeg" : "image/png";
    return agent::ImageContent{mime, string_at(*data, "value")};
}

// Gives nullopt for a part to be left out. The object test must come first, because value() below
// throws on anything that is not an object.
std::optional<MessagePart> read_part(const Json& part) {
    if (!part.is_object()) return std::nullopt;
    std::string type = string_at(part, "type");
    if (type == "text") return TextPart{string_at(part, "text")};
    if (type == "toolcall") {
        auto fn = part.find("function");
        if (fn == part.end() || !fn->is_object()) return std::nullopt;
        auto args = fn->find("arguments");
        // A missing id gives null, which call_id_of turns into an empty string; missing arguments
        // give {}. Only a missing "function" object drops the call.
        return ToolCallPart{call_id_of(part.value("id", Json())), string_at(*fn, "name"),
                            args != fn->end() && args->is_object() ? *args : Json::object()};
    }
    if (type == "toolresult") {
        ToolResultPart r{call_id_of(part.value("call", Json())), string_at(part, "name"), {}, false};
        // Unreadable items are skipped one by one, but the result itself stays even with no
        // content left, so its call does not lose its answer.
        if (auto content = part.find("content"); content != part.end() && content->is_array())
            for (const auto& c : *content)
                if (c.is_object())
                    if (auto read = read_content(c)) r.content.push_back(std::move(*read));
        auto err = part.find("is_error");
        r.is_error = err != part.end() && err->is_boolean() && err->get<bool>();
        return r;
    }
    return std::nullopt;
}

} // namespace

json::Json messages_json(const std::vector<Message>& messages) {
    Json out = Json::array();
    for (const auto& m : messages) {
        Json msg = Json::object();
        msg["role"] = m.role == Message::Role::User ? "user" : "assistant";
        Json content = Json::array();
        for (const auto& p : m.parts)
            content.push_back(part_json(p));
        msg["content"] = std::move(content);
        out.push_back(std::move(msg));
    }
    return out;
}

std::vector<Message> read_messages(const json::Json& stored) {
    std::vector<Message> out;
    if (!stored.is_array()) return out;
    for (const auto& msg : stored) {
        if (!msg.is_object()) continue;
        std::string role = string_at(msg, "role");
        if (role != "user" && role != "assistant") continue; // a system message is rebuilt per request
        Message m{role == "user" ? Message::Role::User : Message::Role::Assistant, {}};
        if (auto content = msg.find("content"); content != msg.end() && content->is_array())
            for (const auto& part : *content)
                if (auto read = read_part(part)) m.parts.push_back(std::move(*read));
        // A message whose parts were all left out is dropped whole. That includes one whose
        // "content" is a plain string, since only arrays are read.
        if (!m.parts.empty()) out.push_back(std::move(m));
    }
    return out;
}

} // namespace qarn::copilot
