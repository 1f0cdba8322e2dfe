// The sshd fixture as the SSH benchmarks start it: with a fresh Ed25519 key
// authorized, so both our client and OpenSSH's log in with the same key and
// the comparison leaves password prompts out.
#pragma once

#include "sshd/sshd.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace qarn::bench {

// The private key file the server of start_sshd_with_key() accepts.
inline std::filesystem::path bench_key(const test::Sshd& server) { return server.dir() / "bench_key"; }

// Starts a server and authorizes bench_key(); null, with the reason printed
// on standard error, when the server did not start.
inline std::unique_ptr<test::Sshd> start_sshd_with_key() {
    std::string why;
    auto server = test::Sshd::start({}, &why);
    if (!server) {
        std::fprintf(stderr, "sshd: %s\n", why.c_str());
        return nullptr;
    }
    const auto key = bench_key(*server);
    test::run_command("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    server->authorize(line);
    return server;
}

} // namespace qarn::bench
