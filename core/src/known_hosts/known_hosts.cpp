/*
 * Keeps a map from host and port to the trusted key text, backed by a JSON file. open() loads the
 * whole file into memory, check() answers from memory alone, and trust() and merge() change the
 * map and then rewrite the file through save().
 */
#include "known_hosts/known_hosts.hpp"

#include "store/atomic_file.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace qarn {
namespace fs = std::filesystem;

// Lowercases ASCII letters only and appends the port even when it is a default: "Example.COM" with
// 22 gives "example.com:22".
std::string known_hosts::key(std::string_view host, std::uint16_t port) {
    std::string out(host);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out + ":" + std::to_string(port);
}

Result<KnownHosts::Entries> KnownHosts::read_entries(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "a map");
    Entries out;
    // Names are stored as they stand, so check() finds only those already in the form
    // known_hosts::key builds. For a repeated name emplace keeps the first value.
    for (const auto& m : v.members())
        out.emplace(m.key, TRY(json::read_string(m.value)));
    return out;
}

json::Json KnownHosts::entries_json(const Entries& entries) {
    json::Json j = json::Json::object();
    for (const auto& [k, v] : entries)
        j[k] = v;
    return j;
}

namespace {

Result<KnownHosts::Entries> parse_entries(std::string_view text) {
    auto v = TRY(json::parse(text, json::Positions::On));
    return KnownHosts::read_entries(v);
}

} // namespace

Result<KnownHosts> KnownHosts::open(fs::path path) {
    auto bytes = TRY(read_file_if_exists(path));
    // A file that does not exist yet is not an error; it gives an empty list that the first save
    // creates.
    if (!bytes) return KnownHosts(std::move(path));
    auto entries =
        parse_entries(*bytes).code_with("file.parse", [&](UserError e) { return std::move(e).with("path", path); });
    if (!entries.ok()) return std::move(entries).take_error();
    return KnownHosts(std::move(path), std::move(entries).take());
}

HostStatus KnownHosts::check(std::string_view host, std::uint16_t port, std::string_view key_text) const {
    auto it = m_entries.find(known_hosts::key(host, port));
    if (it == m_entries.end()) return {HostStatus::Kind::Unknown, {}};
    if (it->second == key_text) return {HostStatus::Kind::Match, {}};
    return {HostStatus::Kind::Changed, it->second};
}

Result<void> KnownHosts::trust(std::string_view host, std::uint16_t port, std::string key_text) {
    // Replaces an existing key. The map changes before the save, so a failed write still leaves
    // the new key in memory.
    m_entries.insert_or_assign(known_hosts::key(host, port), std::move(key_text));
    return save();
}

Result<void> KnownHosts::merge(Entries incoming) {
    for (auto& [k, v] : incoming)
        m_entries.try_emplace(k, std::move(v));
    return save();
}

std::string KnownHosts::to_pretty_json() const { return json::dump_pretty(entries_json(m_entries)); }

Result<void> KnownHosts::save() const { return write_atomic(m_path, to_pretty_json()); }

} // namespace qarn
