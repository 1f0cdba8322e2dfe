/*
 * Converts the settings between their struct and the JSON text of the settings file, and makes the
 * random token they carry. parse_settings starts from Settings::defaults() and overwrites the
 * members it finds, so an older or shorter file still loads, while a member with a bad value fails
 * the whole parse. settings_file_text writes the same member names, and the two must be changed
 * together.
 */
#include "copilot/settings.hpp"

#include "json/read.hpp"
#include "json/write.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace qarn::copilot {
namespace {


// Unlike the top-level members, all three names are required once "models" is present.
Result<Models> read_models(const json::Value& v) {
    auto obj = TRY(json::ObjectReader::open(v, "struct Models"));
    Models m;
    m.anthropic = TRY(json::read_string(*TRY(obj.require("anthropic"))));
    m.openai = TRY(json::read_string(*TRY(obj.require("openai"))));
    m.ollama = TRY(json::read_string(*TRY(obj.require("ollama"))));
    return m;
}

// Reads the member when present; an absent member keeps the default.
template <class T, class F>
Result<void> member(const json::ObjectReader& obj, std::string_view key, T& out, F&& read) {
    const json::Value* v = obj.get(key);
    if (!v) return ok();
    // A failed read returns from here before the assignment, so `out` keeps its value.
    out = TRY(read(*v));
    return ok();
}

} // namespace

// These names go into the settings file and must match the list in parse_settings. The return
// after the switch serves a value outside the enum.
std::string_view provider_name(ProviderKind kind) {
    switch (kind) {
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::OpenAi: return "openai";
    case ProviderKind::Ollama: return "ollama";
    }
    return "anthropic";
}

std::string_view provider_display(ProviderKind kind) {
    switch (kind) {
    case ProviderKind::Anthropic: return "Anthropic";
    case ProviderKind::OpenAi: return "OpenAI";
    case ProviderKind::Ollama: return "Ollama";
    }
    return "Anthropic";
}

std::string_view approval_name(ApprovalMode mode) {
    switch (mode) {
    case ApprovalMode::Ask: return "ask";
    case ApprovalMode::Dangerous: return "dangerous";
    case ApprovalMode::Auto: return "auto";
    }
    return "ask";
}

// Gives 48 hex digits from 24 random bytes. Throws if the system's random source fails, so no
// weaker token is made in its place.
std::string new_token() {
    std::array<std::uint8_t, 24> bytes{};
    std::size_t got = 0;
    // getrandom may fill only part of the buffer or be interrupted by a signal; the loop continues
    // at `got` until all bytes are there.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(48);
    for (auto b : bytes) {
        // High half first: the byte 0x3f becomes "3f".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Each call draws a new token, so two default settings are not equal.
Settings Settings::defaults() {
    Settings s;
    s.mcp_token = new_token();
    return s;
}

// Leaves the Anthropic base URL, the approval mode and the MCP members alone.
void Settings::apply_provider(const ProviderInput& input) {
    provider = input.provider;
    models = input.models;
    openai_base_url = text::trim_copy(input.openai_base_url);
    ollama_base_url = text::trim_copy(input.ollama_base_url);
}

std::string settings_file_text(const Settings& s) {
    json::Json j = json::Json::object();
    j["provider"] = std::string(provider_name(s.provider));
    json::Json models = json::Json::object();
    models["anthropic"] = s.models.anthropic;
    models["openai"] = s.models.openai;
    models["ollama"] = s.models.ollama;
    j["models"] = std::move(models);
    j["anthropicBaseUrl"] = s.anthropic_base_url;
    j["openaiBaseUrl"] = s.openai_base_url;
    j["ollamaBaseUrl"] = s.ollama_base_url;
    j["approval"] = std::string(approval_name(s.approval));
    j["mcpEnabled"] = s.mcp_enabled;
    j["mcpPort"] = s.mcp_port;
    j["mcpToken"] = s.mcp_token;
    return json::dump_pretty(j);
}

Result<Settings> parse_settings(std::string_view bytes) {
    json::Value root = TRY(json::parse(bytes, json::Positions::On));
    auto obj = TRY(json::ObjectReader::open(root, "struct Settings"));
    // A file without "mcpToken" keeps the token drawn here, which differs at each parse until the
    // settings are saved.
    Settings s = Settings::defaults();
    TRY(member(obj, "provider", s.provider, [](const json::Value& v) -> Result<ProviderKind> {
        // The position in the list is cast to the enum, so the names must stand in the order in
        // which ProviderKind declares its values. The same holds for the approval list below.
        return static_cast<ProviderKind>(TRY(json::read_variant(v, {"anthropic", "openai", "ollama"})));
    }));
    TRY(member(obj, "models", s.models, read_models));
    TRY(member(obj, "anthropicBaseUrl", s.anthropic_base_url, json::read_string));
    TRY(member(obj, "openaiBaseUrl", s.openai_base_url, json::read_string));
    TRY(member(obj, "ollamaBaseUrl", s.ollama_base_url, json::read_string));
    TRY(member(obj, "approval", s.approval, [](const json::Value& v) -> Result<ApprovalMode> {
        return static_cast<ApprovalMode>(TRY(json::read_variant(v, {"ask", "dangerous", "auto"})));
    }));
    TRY(member(obj, "mcpEnabled", s.mcp_enabled, json::read_bool));
    TRY(member(obj, "mcpPort", s.mcp_port, json::read_u16));
    TRY(member(obj, "mcpToken", s.mcp_token, json::read_string));
    return s;
}

} // namespace qarn::copilot
