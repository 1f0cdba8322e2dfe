// The hosts of an SSH chain and what the connection step is given.
#pragma once

#include "runtime/output_gate.hpp"
#include "ssh/credential.hpp"
#include "tunnel/tunnel.hpp"

#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qarn::ssh {

struct SshHop {
    std::string host; // as saved in the connection (not lower-cased)
    std::uint16_t port = 22;
    std::string user;
    SshCredential credential;

    // "user@host:port", the hop's name in messages.
    std::string label() const;
    // "host:port", the parameter `target` of connect failures and notices.
    std::string target() const;
};

struct SshParams {
    SshHop target;
    std::vector<SshHop> jumps; // chain order: the first is reached over TCP
    std::vector<Tunnel> tunnels;
    TunnelLimits tunnel_limits;
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    // Flow control of the shell's output by the page's acknowledgements;
    // null: the output is not held back.
    std::shared_ptr<runtime::OutputGate> output_gate;
    // Until a hop has logged in, it is given up when nothing has arrived
    // from its server for three of these in a row (the keepalive's rule:
    // a slow link that sends anything is never cut). Tests shorten it.
    std::chrono::milliseconds silence_interval{std::chrono::seconds(30)};
    // A hop whose password is asked (SshCredential::AskedPassword): the
    // session's name in the SecretWanted event, so that the answer can be
    // addressed to it, and how long the step waits for the answer (the
    // server's own time for the login, two minutes for OpenSSH's sshd,
    // ends it earlier as a rule). Tests shorten the wait.
    std::string session_id;
    std::chrono::milliseconds secret_wait{std::chrono::minutes(5)};
};

} // namespace qarn::ssh
