/*
 * Turns a compact table of tool descriptions into JSON Schema objects and wraps tool output as
 * content values. Each entry in tools() goes through make_tool, which builds the object schema and
 * calls param_schema for every declared parameter. The schemas only describe arguments; nothing
 * here checks a call against them or runs a tool. Separately, text_content and png_content build
 * results, the latter through base64, since the image travels as text.
 */
#include "agent/tools.hpp"

namespace qarn::agent {
namespace {

using json::Json;

// One parameter's schema: "type", "enum", "minimum", "maximum", "description",
// each only when given.
struct Param {
    const char* name;
    const char* type;
    // Not part of the parameter's own schema: make_tool collects the names of required parameters
    // in one array on the enclosing object.
    bool required = false;
    const char* description = nullptr;
    std::vector<const char*> choices = {};
    // Optional rather than a plain number, because 0 is a real bound (see coord) and must differ
    // from no bound.
    std::optional<std::int64_t> minimum = std::nullopt;
    std::optional<std::int64_t> maximum = std::nullopt;
};

Json param_schema(const Param& p) {
    Json j = Json::object();
    j["type"] = p.type;
    if (!p.choices.empty()) {
        Json e = Json::array();
        for (const char* c : p.choices) e.push_back(c);
        j["enum"] = std::move(e);
    }
    if (p.minimum) j["minimum"] = *p.minimum;
    if (p.maximum) j["maximum"] = *p.maximum;
    if (p.description) j["description"] = p.description;
    return j;
}

// Only the description tells the model what leaving the id out means; make_tool never lists
// session_id as required.
Json session_id_schema() {
    Json j = Json::object();
    j["type"] = "string";
    j["description"] = "Open session id from list_sessions. Omit to use the session the user is looking at.";
    return j;
}

// Yes adds an optional session_id property. With No, the schema refuses one, as it admits no
// undeclared properties.
enum class OnSession { No, Yes };

// Members keep insertion order, so session_id comes first and the rest follow in the order of
// `params`.
ToolSpec make_tool(const char* name, const char* description, OnSession on_session, const std::vector<Param>& params) {
    Json properties = Json::object();
    Json required = Json::array();
    if (on_session == OnSession::Yes) properties["session_id"] = session_id_schema();
    for (const auto& p : params) {
        properties[p.name] = param_schema(p);
        if (p.required) required.push_back(p.name);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // Left out when empty, as for list_connections: draft 4 of JSON Schema does not allow an empty
    // "required" array.
    if (!required.empty()) schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return ToolSpec{name, description, std::move(schema)};
}

// A required integer of at least 0. No maximum is given, as the screenshot's size is not known
// when the catalogue is built.
Param coord(const char* name) { return Param{name, "integer", true, nullptr, {}, 0}; }

} // namespace

// Descriptions refer to other tools by name (open_connection points to list_sessions, run_command
// to type_in_terminal), so renaming a tool means changing those texts too.
std::vector<ToolSpec> tools() {
    const auto S = OnSession::Yes;
    const auto N = OnSession::No;
    std::vector<ToolSpec> out;
    out.push_back(make_tool("list_connections",
                       "List the saved connections (SSH servers and RDP Windows machines) with their folder, host and id.",
                       N, {}));
    out.push_back(make_tool("list_sessions",
                       "List the sessions open right now (tabs), with session id, protocol, host, current directory and "
                       "which one the user is looking at.",
                       N, {}));
    out.push_back(make_tool("open_connection",
                       "Ask the app to open a saved connection in a new tab. It may need the user to type a password; "
                       "call list_sessions a few seconds later to get the new session id.",
                       N, {Param{"connection_id", "string", true, "Id from list_connections."}}));
    // The timeout's default stands only in its description; the schema itself carries just the
    // range 1 to 600. The empty braces hold the place of `choices`.
    out.push_back(make_tool("run_command",
                       "Run a non-interactive shell command on an SSH session and return its output and exit code. It "
                       "runs on a separate channel in the terminal's current directory, so the user's terminal is not "
                       "disturbed. It runs under /bin/sh, not the user's login shell, so the login shell's aliases and "
                       "functions are not there. Prefer this over type_in_terminal. Do not run commands that wait for "
                       "input (use flags like -y, --no-pager, -n 1).",
                       S,
                       {Param{"command", "string", true, "A POSIX shell command line."},
                        Param{"timeout_secs", "integer", false, "Default 60.", {}, 1, 600}}));
    out.push_back(make_tool("type_in_terminal",
                       "Type text into the visible SSH terminal, as if the user typed it (for interactive programs, or "
                       "when the user wants to watch). Use read_screen afterwards to see the result.",
                       S,
                       {Param{"text", "string", true},
                        Param{"press_enter", "boolean", false, "Press Enter after the text. Default true."}}));
    out.push_back(make_tool("read_screen",
                       "See a session: for SSH, the text currently on the terminal screen; for RDP, a screenshot (use "
                       "its pixel coordinates with the rdp_* tools).",
                       S, {}));
    out.push_back(make_tool("rdp_click", "Move the mouse to (x, y) on the latest RDP screenshot and click.", S,
                       {coord("x"), coord("y"),
                        Param{"button", "string", false, "Default left.", {"left", "right", "middle"}},
                        Param{"double", "boolean", false, "Double-click. Default false."}}));
    out.push_back(make_tool("rdp_move",
                       "Move the mouse to (x, y) on the latest RDP screenshot without clicking (e.g. to hover).", S,
                       {coord("x"), coord("y")}));
    out.push_back(make_tool("rdp_scroll",
                       "Scroll the mouse wheel at (x, y) on the latest RDP screenshot. Positive amount scrolls up.", S,
                       {coord("x"), coord("y"), Param{"amount", "integer", true, "Wheel notches.", {}, -20, 20}}));
    // The doubled backslash makes the model read a backslash and an "n" in the description, not a
    // line break.
    out.push_back(make_tool("rdp_type",
                       "Type text into the focused field of an RDP session (layout independent). \\n presses Enter.", S,
                       {Param{"text", "string", true}}));
    out.push_back(make_tool("rdp_keys",
                       "Press a key or shortcut in an RDP session, e.g. \"enter\", \"esc\", \"ctrl+c\", \"alt+f4\", "
                       "\"win+r\", \"ctrl+alt+del\", \"ctrl+shift+esc\".",
                       S, {Param{"keys", "string", true}}));
    return out;
}

Content text_content(std::string_view text) { return TextContent{std::string(text)}; }

// The bytes are not inspected, so the caller must pass a PNG; the MIME type is fixed.
Content png_content(std::string_view png_bytes) { return ImageContent{"image/png", base64(png_bytes)}; }

// Every three bytes become four characters of six bits each: "Man" is 0x4D616E, split into 19, 22,
// 5, 46, giving "TWFu". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xFF would otherwise extend its
        // sign over the higher bits and push the index n >> 18 past the alphabet. With them n
        // stays below 2^24, so that index needs no mask.
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left. Missing bits count as zero and "=" fills the group to four: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace qarn::agent
