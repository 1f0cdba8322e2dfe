// The host key check of one hop against the known-hosts store: trust on
// first use, accept a match silently, refuse a changed key.
#pragma once

#include "error/result.hpp"
#include "events/session_event.hpp"
#include "known_hosts/known_hosts.hpp"
#include "runtime/guarded.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <string>

namespace qarn::ssh {

using EventSender = runtime::Sender<events::SessionEvent>;

// Checks the presented key text of host:port under the store's lock.
// Unknown: trusted, saved and announced as the notice "ssh.hostTrusted"
// {target, fingerprint}, all while the lock is held. Errors:
// "ssh.hostKeyChanged" {target, expected, got}, the plain text "known hosts
// lock poisoned", or the failed write. Blocks on the lock and the file write.
Result<void> check_host_key(Guarded<KnownHosts>& store, const std::string& host, std::uint16_t port,
                            const std::string& key_text, const EventSender& events);

} // namespace qarn::ssh
