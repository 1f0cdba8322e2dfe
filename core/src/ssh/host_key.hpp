// The host key check of one hop against the known-hosts store: trust on
// first use, accept a match silently, refuse a changed key.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qarn::ssh {

using EventSender = runtime::Sender<events::SessionEvent>;

enum class HostStatus { Match, Unknown, Changed };

struct HostLookup {
    HostStatus status = HostStatus::Unknown;
    std::string stored; // the saved key text when Changed
};

// What the check needs of the known-hosts store. The application adapts its
// shared KnownHosts to it; tests use a small in-memory one.
class HostKeyStore {
public:
    // The store while its lock is held; the lock is released with it.
    class Locked {
    public:
        virtual ~Locked() = default;
        virtual HostLookup check(std::string_view host, std::uint16_t port, std::string_view key_text) = 0;
        // Saves the entry; the entry stays in memory when the write fails.
        virtual Result<void> trust(std::string_view host, std::uint16_t port, std::string_view key_text) = 0;
    };
    virtual ~HostKeyStore() = default;
    // Blocks for the lock; null when a previous holder failed while holding it.
    virtual std::unique_ptr<Locked> lock_trusted() = 0;
};

// Checks the presented key text of host:port. Unknown: trusted, saved and
// announced as the notice "ssh.hostTrusted" {target, fingerprint} while the
// lock is held. Errors: "ssh.hostKeyChanged" {target, expected, got}, the
// plain text "known hosts lock poisoned", or the failed write. Blocks on
// the store's lock and its file write; any thread.
Result<void> check_host_key(HostKeyStore& store, const std::string& host, std::uint16_t port,
                            const std::string& key_text, const EventSender& events);

} // namespace qarn::ssh
