// Remote forwards: the ports the server listens on for this session, and
// where the connections it carries back for each one go.
#pragma once

#include "tunnel/status.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct ssh_message_struct;

namespace qarn::tunnel {

struct RemoteTarget {
    std::string dest_host;
    std::uint16_t dest_port = 0;
    std::shared_ptr<Hub> hub;
    std::size_t index = 0; // the rule's position
};

// The remote forwards granted on one hop's connection. The SSH worker makes
// one per hop; only the target's is ever filled (by the runner, once the
// server grants a port), so what a jump host opens toward us is refused.
// Entries are never removed. Worker thread only: the message callback that
// reads it and the runner that fills it both run there.
class RemoteMap {
  public:
    // Serves one accepted channel: given the pending open and the target,
    // accepts it and takes it over; false when it could not.
    using Serve = std::function<bool(ssh_message_struct* open, const RemoteTarget& target)>;

    // A target already registered under the port is replaced.
    void insert(std::uint32_t port, RemoteTarget target) { m_targets[port] = std::move(target); }
    std::optional<RemoteTarget> target(std::uint32_t port) const;
    // The runner, while it runs; an empty function afterwards.
    void set_serve(Serve serve) { m_serve = std::move(serve); }

    // One forwarded-tcpip channel-open message from the server: looks up the
    // connected port and hands the open to the runner. False when nothing
    // took it: the caller then refuses it.
    bool offer(ssh_message_struct* open);

  private:
    std::map<std::uint32_t, RemoteTarget> m_targets;
    Serve m_serve;
};

} // namespace qarn::tunnel
