// The settings of one remote-desktop connection attempt, built by rdp_open
// from the saved connection and the call's arguments, and read (never
// changed) by the connection sequence. Released when the attempt ends; the
// live session keeps none of it.
#pragma once

#include "text/secret.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qarn::rdp {

struct RdpParams {
    std::string host;
    std::string username;                // may be empty
    Secret password;                     // wiped when the attempt ends
    std::optional<std::string> domain;   // as stored; empty counts as none
    std::uint16_t port = 3389;
    std::uint16_t width = 1280;
    std::uint16_t height = 800;
    bool accept_new_certificate = false;
};

// How long each stage of the connection sequence may wait for the server:
// the TCP connection, the negotiation with the TLS handshake up to the
// certificate, and the finalisation (network-level authentication, licensing,
// capabilities). A stage that runs out fails with its own key.
struct StageLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds negotiate{30000};
    std::chrono::milliseconds finalise{30000};
};

} // namespace qarn::rdp
