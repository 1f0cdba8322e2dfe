// Reading the arguments of one command invocation.
//
// One rule for every command: the member named by the key is read as the
// argument's type; an absent member is none for an optional argument and
// refused for any other; null is none for an optional argument and refused
// for any other; a value of the wrong type or out of range is refused.
// Arguments that are no object hold no members. Argument text that the
// strict reader refuses (a duplicate member, bad UTF-8) refuses every read.
// A refusal's error text is the whole plain-text reply:
//   invalid args `cols` for command `ssh_resize`: invalid value: integer `-1`, expected u32
#pragma once

#include "error/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"
#include "text/secret.hpp"
#include "text/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::app {

class Args {
public:
    Args(std::string_view command, std::string_view text);
    // The parsed arguments may hold a password or a key: wiped on release.
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // Generic readers: read is `Result<T>(const json::Value&)`.
    template <class T, class F>
    Result<T> required(const char* key, F&& read) const {
        auto member = find(key);
        if (!member.ok()) return std::move(member).take_error();
        if (!*member) return refuse(key, std::string("missing required key `") + key + "`");
        return reason(key, read(**member));
    }
    template <class T, class F>
    Result<std::optional<T>> optional(const char* key, F&& read) const {
        auto member = find(key);
        if (!member.ok()) return std::move(member).take_error();
        if (!*member || (*member)->is_null()) return std::optional<T>();
        auto value = reason(key, read(**member));
        if (!value.ok()) return std::move(value).take_error();
        return std::optional<T>(std::move(value).take());
    }

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> opt_text(const char* key) const;
    // Text that is a secret (a password, a passphrase, a key's text), read
    // straight into a wiped buffer.
    Result<Secret> secret(const char* key) const;
    Result<std::optional<Secret>> opt_secret(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::optional<bool>> opt_boolean(const char* key) const;
    Result<std::uint16_t> u16(const char* key) const;
    Result<std::optional<std::uint16_t>> opt_u16(const char* key) const;
    Result<std::uint32_t> u32(const char* key) const;
    Result<Uuid> uuid(const char* key) const;
    Result<std::optional<Uuid>> opt_uuid(const char* key) const;
    // A local path: a string without NUL characters.
    Result<std::filesystem::path> path(const char* key) const;
    Result<std::optional<std::filesystem::path>> opt_path(const char* key) const;
    // A per-call channel of the current page ("__qarn_channel__:<id>").
    Result<shell::ChannelPtr> channel(const char* key, shell::Services& services) const;

    // The refusal for this key with a reader's reason.
    AnyError refuse(const char* key, std::string_view reason) const;

private:
    Result<const json::Value*> find(const char* key) const;
    template <class T>
    Result<T> reason(const char* key, Result<T> r) const {
        if (r.ok()) return r;
        return refuse(key, r.error().display());
    }

    std::string m_command;
    Result<json::Value> m_value;
};

// Readers usable with Args::required / Args::optional.
Result<std::filesystem::path> read_path(const json::Value& v);
Result<Secret> read_secret(const json::Value& v);

// The input of a terminal write (ssh_write, local_write, serial_write):
// `data` as UTF-8, or, when the optional `binary` is true, one byte per
// character (xterm.js hands the mouse reports of the default encoding over
// as text whose characters stand for single bytes: a column past 95 gives
// one above 0x7F, which must reach the program as that byte, not as its
// UTF-8 form). A character above U+00FF in binary data refuses `data`.
Result<std::string> read_terminal_input(const Args& args);

} // namespace qarn::app
