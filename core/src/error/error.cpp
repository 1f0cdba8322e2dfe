/*
 * Builds errors as chains of links and renders them as plain text, debug text or JSON parts. An
 * AnyError points to a shared, constant node that holds either a coded UserError or a plain text,
 * each with an optional cause. cause() steps one link down and chain() collects the whole path, on
 * which the code search, describe() and chain_text() are built. UserErrors are filled in through
 * with() and caused_by() before they are wrapped, since a node cannot change afterwards.
 */
#include "error/error.hpp"

#include "json/write.hpp"
#include "text/unicode.hpp"

#include <cstring>
#include <variant>

namespace qarn {

// Can hold an AnyError by value because that is only a pointer to another node.
struct TextLink {
    std::string display;
    std::optional<AnyError> cause;
};

struct ErrorNode {
    std::variant<UserError, TextLink> v;
};

AnyError::AnyError(UserError e)
    : m_node(std::make_shared<const ErrorNode>(ErrorNode{std::move(e)})) {}

AnyError AnyError::text(std::string display, std::optional<AnyError> cause) {
    return AnyError(std::make_shared<const ErrorNode>(ErrorNode{TextLink{std::move(display), std::move(cause)}}));
}

// Takes the number as an argument, so the caller must save errno before another call can overwrite
// it. On glibc, 2 with the context "open" gives "open: No such file or directory (os error 2)"; an
// empty context leaves out the prefix.
AnyError AnyError::from_errno(int err, std::string_view context) {
    std::string msg(context);
    if (!msg.empty()) msg += ": ";
    msg += std::strerror(err); // NOLINT(concurrency-mt-unsafe): glibc returns static texts for known values
    msg += " (os error " + std::to_string(err) + ")";
    return text(std::move(msg));
}

// Null for a plain text link. The pointer leads into the node, so it must not outlive the errors
// that share it.
const UserError* AnyError::user() const { return std::get_if<UserError>(&m_node->v); }

std::string AnyError::display() const {
    if (auto* u = user()) return u->text();
    return std::get<TextLink>(m_node->v).display;
}

const AnyError* AnyError::cause() const {
    if (auto* u = user()) return u->source() ? &*u->source() : nullptr;
    const auto& t = std::get<TextLink>(m_node->v);
    return t.cause ? &*t.cause : nullptr;
}

// Outermost error first, starting with this object itself. The pointers are borrowed, so this
// error must outlive the list.
std::vector<const AnyError*> AnyError::chain() const {
    std::vector<const AnyError*> out;
    for (const AnyError* e = this; e != nullptr; e = e->cause()) out.push_back(e);
    return out;
}

// Looks at every link, so a code is still found after the error has been wrapped in others.
bool AnyError::has_code(std::string_view code) const {
    for (const AnyError* e : chain())
        if (auto* u = e->user(); u && code == u->code()) return true;
    return false;
}

std::string AnyError::debug() const {
    if (auto* u = user()) return u->debug();
    const auto& t = std::get<TextLink>(m_node->v);
    std::string out = "Error { text: " + json::quote(t.display) + ", cause: ";
    out += t.cause ? t.cause->debug() : std::string("None");
    return out + " }";
}

// Works on an rvalue and returns the moved object, so calls can be chained on a temporary. Setting
// a name again replaces its value.
UserError UserError::with(const char* name, std::string_view value) && {
    m_params.insert_or_assign(name, std::string(value));
    return std::move(*this);
}

UserError UserError::with(const char* name, const std::filesystem::path& value) && {
    return std::move(*this).with(name, path_text(value));
}

UserError UserError::with(const char* name, std::uint64_t value) && {
    return std::move(*this).with(name, std::to_string(value));
}

UserError UserError::with(const char* name, std::int64_t value) && {
    return std::move(*this).with(name, std::to_string(value));
}

UserError UserError::caused_by(AnyError source) && {
    m_source = std::move(source);
    return std::move(*this);
}

// Leaves out the source: code "io" with path "/a" gives "io path=/a".
std::string UserError::text() const {
    std::string out = m_code;
    for (const auto& [name, value] : m_params) {
        out += ' ';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string UserError::debug() const {
    std::string out = "UserError { code: " + json::quote(m_code) + ", params: {";
    bool first = true;
    for (const auto& [name, value] : m_params) {
        out += first ? " " : ", ";
        first = false;
        out += json::quote(name) + ": " + json::quote(value);
    }
    out += first ? "}" : " }";
    out += ", source: ";
    out += m_source ? "Some(" + m_source->debug() + ")" : std::string("None");
    return out + " }";
}

// The source is not copied, because describe() makes a part of its own for each cause.
Part Part::coded(const UserError& e) {
    Part p;
    p.kind = Kind::Coded;
    p.code = e.code();
    p.params = e.params();
    return p;
}

Part Part::plain(std::string text) {
    Part p;
    p.kind = Kind::Text;
    p.text = std::move(text);
    return p;
}

// Parameter values are written as JSON strings, numbers included: 5 comes out as "5".
std::string Part::to_json() const {
    if (kind == Kind::Text) return "{\"text\":" + json::quote(text) + "}";
    std::string out = "{\"code\":" + json::quote(code) + ",\"params\":{";
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) out += ',';
        first = false;
        out += json::quote(name) + ':' + json::quote(value);
    }
    return out + "}}";
}

std::vector<Part> describe(const AnyError& e) {
    std::vector<Part> parts;
    for (const AnyError* link : e.chain()) {
        Part p = link->user() ? Part::coded(*link->user()) : Part::plain(link->display());
        // Drops a link only when it equals the part just before it: A, A, B, A becomes A, B, A.
        if (!parts.empty() && parts.back() == p) continue;
        parts.push_back(std::move(p));
    }
    return parts;
}

// Unlike describe(), keeps repeated links.
std::string chain_text(const AnyError& e) {
    std::string out;
    for (const AnyError* link : e.chain()) {
        if (!out.empty()) out += ": ";
        out += link->display();
    }
    return out;
}

std::string parts_json(const std::vector<Part>& parts) {
    std::string out = "[";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i].to_json();
    }
    return out + "]";
}

// File names may hold bytes that are not valid UTF-8, so they are sanitized before they reach
// messages or JSON.
std::string path_text(const std::filesystem::path& p) { return text::sanitize_utf8(p.native()); }

} // namespace qarn
