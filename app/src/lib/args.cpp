/*
 * Turns the JSON arguments of one command into typed values. The constructor parses the text once
 * and keeps even a failed parse, which find() then reports for whichever key is read. The typed
 * getters pair a key with a reader and go through required() or optional(), which turn a reader's
 * error into a refusal naming the key and the command. Terminal input adds one step on top,
 * folding characters back into bytes when the binary flag is set.
 */
#include "lib/args.hpp"

#include "json/read.hpp"
#include "json/wipe.hpp"
#include "text/unicode.hpp"

namespace qarn::app {

Result<std::filesystem::path> read_path(const json::Value& v) {
    std::string s = TRY(json::read_string(v));
    // System file calls take NUL-terminated names, so an embedded NUL would cut the path short and
    // name a different file.
    if (s.find('\0') != std::string::npos)
        return AnyError::text("invalid value: " + json::describe_value(v) + ", expected a path without NUL characters");
    return std::filesystem::path(std::move(s));
}

Result<Secret> read_secret(const json::Value& v) {
    // read_string is called here only for its error, so a wrong type is reported as for any text
    // argument.
    if (!v.is_string()) return json::read_string(v).take_error();
    return Secret(v.str());
}

Args::Args(std::string_view command, std::string_view text)
    : m_command(command), m_value(json::parse(text, json::Positions::Off)) {}

Args::~Args() {
    if (m_value.ok()) json::wipe_strings(m_value.value());
}

AnyError Args::refuse(const char* key, std::string_view reason) const {
    return AnyError::text("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " +
                          std::string(reason));
}

// A successful null means the member is absent, which required() refuses and optional() reads as
// none. A failed parse is an error instead, so it fails optional reads too. The pointer leads into
// m_value and is valid only while this object lives.
Result<const json::Value*> Args::find(const char* key) const {
    if (!m_value.ok()) return refuse(key, m_value.error().display());
    if (!m_value->is_object()) return static_cast<const json::Value*>(nullptr);
    return m_value->find(key);
}

Result<std::string> Args::text(const char* key) const { return required<std::string>(key, json::read_string); }
Result<std::optional<std::string>> Args::opt_text(const char* key) const {
    return optional<std::string>(key, json::read_string);
}
Result<Secret> Args::secret(const char* key) const { return required<Secret>(key, read_secret); }
Result<std::optional<Secret>> Args::opt_secret(const char* key) const { return optional<Secret>(key, read_secret); }
Result<bool> Args::boolean(const char* key) const { return required<bool>(key, json::read_bool); }
Result<std::optional<bool>> Args::opt_boolean(const char* key) const { return optional<bool>(key, json::read_bool); }
Result<std::uint16_t> Args::u16(const char* key) const { return required<std::uint16_t>(key, json::read_u16); }
Result<std::optional<std::uint16_t>> Args::opt_u16(const char* key) const {
    return optional<std::uint16_t>(key, json::read_u16);
}
Result<std::uint32_t> Args::u32(const char* key) const { return required<std::uint32_t>(key, json::read_u32); }
Result<Uuid> Args::uuid(const char* key) const { return required<Uuid>(key, json::read_uuid); }
Result<std::optional<Uuid>> Args::opt_uuid(const char* key) const { return optional<Uuid>(key, json::read_uuid); }
Result<std::filesystem::path> Args::path(const char* key) const {
    return required<std::filesystem::path>(key, read_path);
}
Result<std::optional<std::filesystem::path>> Args::opt_path(const char* key) const {
    return optional<std::filesystem::path>(key, read_path);
}

Result<shell::ChannelPtr> Args::channel(const char* key, shell::Services& services) const {
    return required<shell::ChannelPtr>(key, [&](const json::Value& v) -> Result<shell::ChannelPtr> {
        std::string ref = TRY(json::read_string(v));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A reference with the right prefix but no channel falls through to the same
        // refusal.
        if (ref.rfind(shell::kChannelPrefix, 0) == 0) {
            if (auto ch = services.channel(ref)) return ch;
        }
        return AnyError::text("invalid value: " + json::describe_value(v) + ", expected a channel of this page");
    });
}

Result<std::string> read_terminal_input(const Args& args) {
    std::string data = TRY(args.text("data"));
    if (!TRY(args.opt_boolean("binary")).value_or(false)) return data;
    std::string bytes;
    bytes.reserve(data.size());
    // The loop has no increment because decode_one moves i past the character it read. For
    // example, U+00E9 arrives as the two bytes C3 A9 and leaves as the single byte E9, while
    // U+0100 is refused.
    for (std::size_t i = 0; i < data.size();) {
        char32_t c = text::decode_one(data, i);
        if (c > 0xFF) return args.refuse("data", "a character above U+00FF in binary data");
        bytes += static_cast<char>(c);
    }
    return bytes;
}

} // namespace qarn::app
