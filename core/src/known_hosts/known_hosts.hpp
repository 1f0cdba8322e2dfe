// Trusted host keys (and, in a second instance, pinned RDP certificate
// fingerprints): an ordered map from "host:port" to key text, kept in one
// JSON file that is rewritten whole on every change. No lock of its own
// (the owner holds one); trust and merge block on the file write.
#pragma once

#include "error/result.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qarn {

namespace known_hosts {
// The store key: ASCII capitals of the host made small (nothing else
// changes), ":", the port in decimal.
std::string key(std::string_view host, std::uint16_t port);
} // namespace known_hosts

struct HostStatus {
    enum class Kind { Match, Unknown, Changed };
    Kind kind = Kind::Unknown;
    std::string stored; // Changed: the saved key text
    bool operator==(const HostStatus&) const = default;
};

class KnownHosts {
  public:
    using Entries = std::map<std::string, std::string>; // byte order of the keys

    // The map as a JSON object of strings (the file, and the "knownHosts"
    // member of a vault backup): any object of strings reads.
    static Result<Entries> read_entries(const json::Value& v);
    static json::Json entries_json(const Entries& entries);

    explicit KnownHosts(std::filesystem::path path, Entries entries = {})
        : m_path(std::move(path)), m_entries(std::move(entries)) {}

    // A missing file is an empty store (not created); otherwise "file.read"
    // or "file.parse" {path} with the cause. Any object of strings reads.
    static Result<KnownHosts> open(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    const Entries& entries() const { return m_entries; }

    HostStatus check(std::string_view host, std::uint16_t port, std::string_view key_text) const;
    // Inserts or replaces the entry, then saves; on a failed save the entry
    // stays in memory and the write error is returned.
    Result<void> trust(std::string_view host, std::uint16_t port, std::string key_text);
    // Adds the incoming entries whose keys are not present (keys used as
    // they are; present entries win), then saves, also when nothing was added.
    Result<void> merge(Entries incoming);
    // "{}" or one member per line, two spaces in, keys in byte order.
    Result<void> save() const;
    std::string to_pretty_json() const;

  private:
    std::filesystem::path m_path;
    Entries m_entries;
};

} // namespace qarn
