// Coded errors shared by every component.
//
// A failure travels as an AnyError: an immutable, cheaply copied chain of
// links, outermost first. A link is either a UserError (a message key with
// named text parameters) or a plain text error from a library or the system.
// Errors hold no thread affinity and may be moved between threads freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class UserError;
struct ErrorNode;

class AnyError {
public:
    AnyError(UserError e); // NOLINT(google-explicit-constructor): a UserError is an AnyError

    // A library or system failure with its display text, optionally caused by another.
    static AnyError text(std::string display, std::optional<AnyError> cause = std::nullopt);
    // The display text of an errno value, prefixed with context when given.
    static AnyError from_errno(int err, std::string_view context = {});

    // The outermost link as a UserError, or null when it is a text link.
    const UserError* user() const;
    // Display text of the outermost link (the text form for a UserError).
    std::string display() const;
    // The next link of the chain, or null.
    const AnyError* cause() const;
    // Every link, outermost first.
    std::vector<const AnyError*> chain() const;
    // True when the chain holds a UserError with this key anywhere.
    bool has_code(std::string_view code) const;
    // Debug form of the whole chain.
    std::string debug() const;

private:
    explicit AnyError(std::shared_ptr<const ErrorNode> node) : m_node(std::move(node)) {}
    std::shared_ptr<const ErrorNode> m_node;
};

class UserError {
public:
    using Params = std::map<std::string, std::string>; // name order, byte-wise

    explicit UserError(const char* code) : m_code(code) {}

    UserError with(const char* name, std::string_view value) &&;
    UserError with(const char* name, const char* value) && { return std::move(*this).with(name, std::string_view(value)); }
    UserError with(const char* name, const std::string& value) && { return std::move(*this).with(name, std::string_view(value)); }
    UserError with(const char* name, const std::filesystem::path& value) &&;
    UserError with(const char* name, std::uint64_t value) &&;
    UserError with(const char* name, std::int64_t value) &&;
    UserError with(const char* name, unsigned value) && { return std::move(*this).with(name, std::uint64_t{value}); }
    UserError with(const char* name, int value) && { return std::move(*this).with(name, std::int64_t{value}); }
    UserError with(const char* name, std::uint16_t value) && { return std::move(*this).with(name, std::uint64_t{value}); }
    UserError caused_by(AnyError source) &&;

    const char* code() const { return m_code; }
    const Params& params() const { return m_params; }
    const std::optional<AnyError>& source() const { return m_source; }
    // "code name=value ..." in name order; the source is not part of it.
    std::string text() const;
    std::string debug() const;

private:
    const char* m_code;
    Params m_params;
    std::optional<AnyError> m_source;
};

// One element of an error as the UI receives it.
struct Part {
    enum class Kind { Coded, Text };
    Kind kind = Kind::Text;
    std::string code;          // Coded
    UserError::Params params;  // Coded
    std::string text;          // Text

    static Part coded(const UserError& e);
    static Part plain(std::string text);
    bool operator==(const Part&) const = default;
    // Compact JSON: {"code":..,"params":{..}} or {"text":..}.
    std::string to_json() const;
};

// The chain of an error flattened to parts; a part equal to the one just
// before it is dropped.
std::vector<Part> describe(const AnyError& e);
// Every link's display text, outermost first, joined by ": " (for the
// diagnostic log and the assistant).
std::string chain_text(const AnyError& e);
// A JSON array of parts, compact.
std::string parts_json(const std::vector<Part>& parts);

// Text form of a file path: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

} // namespace qarn
