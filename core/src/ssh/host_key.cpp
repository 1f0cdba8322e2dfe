/*
 * Lets a hop go on only when its key matches the stored one or the host is new. Lookup and first
 * trust share one lock, so two hops meeting the same new host cannot both find it unknown.
 */
#include "ssh/host_key.hpp"

namespace qarn::ssh {

Result<void> check_host_key(Guarded<KnownHosts>& store, const std::string& host, std::uint16_t port,
                            const std::string& key_text, const EventSender& events) {
    std::string target = host + ":" + std::to_string(port);
    auto locked = store.lock_trusted();
    if (!locked) return AnyError::text("known hosts lock poisoned");
    HostStatus found = (*locked)->check(host, port, key_text);
    switch (found.kind) {
    case HostStatus::Kind::Match:
        return ok();
    case HostStatus::Kind::Changed:
        return UserError("ssh.hostKeyChanged")
            .with("target", target)
            .with("expected", found.stored)
            .with("got", key_text);
    case HostStatus::Kind::Unknown:
        break;
    }
    // A failed write returns here, before the notice, so no trust is announced that was not saved.
    TRY((*locked)->trust(host, port, key_text));
    events.send(
        events::Notice{Part::coded(UserError("ssh.hostTrusted").with("target", target).with("fingerprint", key_text))});
    return ok();
}

} // namespace qarn::ssh
