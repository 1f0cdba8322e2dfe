#include "tunnel/remote.hpp"

#include "ssh/lib.hpp"

#include <libssh/server.h> // the accessors of a channel-open message

namespace qarn::tunnel {

std::optional<RemoteTarget> RemoteMap::target(std::uint32_t port) const {
    auto it = m_targets.find(port);
    if (it == m_targets.end()) return std::nullopt;
    return it->second;
}

bool RemoteMap::offer(ssh_message_struct* open) {
    if (ssh_message_type(open) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(open) != SSH_CHANNEL_FORWARDED_TCPIP)
        return false;
    // Only the connected port counts; the addresses the server names do not.
    auto found = target(static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(open)));
    if (!found || !m_serve) return false;
    return m_serve(open, *found);
}

} // namespace qarn::tunnel
