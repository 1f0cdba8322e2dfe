// The ways to the bench's sshd that the SSH benchmarks compare, each as our
// client's jump hops and as the OpenSSH client's options: direct, through
// one or two jump hosts that are the same sshd, and through dropbear as the
// jump host. OpenSSH's side reads one config file (-F) and reaches the
// target with -J, which runs `ssh -F <that file> -W` for each hop; dropbear
// takes the account's password, which OpenSSH gets from an askpass script
// (SSH_ASKPASS_REQUIRE=force), so no terminal is needed.
#pragma once

#include "bench_sshd.hpp"
#include "other_sshd/other_sshd.hpp"
#include "ssh/session.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qarn::bench {

struct Route {
    std::string name;
    std::function<std::vector<ssh::SshHop>()> jumps; // ours (hops hold credentials: made afresh)
    std::size_t hops = 0;
    std::string openssh_jump; // the value of -J, empty for none
};

class Routes {
  public:
    // Writes the OpenSSH files into `dir` and starts dropbear (its routes
    // are left out, with a word on standard error, when it does not start).
    Routes(const test::Sshd& server, const std::filesystem::path& key, const std::filesystem::path& dir)
        : m_server(server), m_key(key) {
        std::string why;
        m_dropbear = test::Dropbear::start({}, &why);
        if (!m_dropbear) std::fprintf(stderr, "dropbear did not start (%s): its routes are left out\n", why.c_str());
        m_config = dir / "ssh_config";
        std::ofstream cfg(m_config);
        // Aliases for the jump hosts: OpenSSH refuses a jump host of the
        // same name and port as the host behind it ("jumphost loop").
        cfg << "Host sshd-bastion-1 sshd-bastion-2\n  HostName 127.0.0.1\n  Port " << server.port() << "\n";
        if (m_dropbear)
            cfg << "Host dropbear-bastion\n  HostName 127.0.0.1\n  Port " << m_dropbear->port()
                << "\n  PreferredAuthentications password\n  PubkeyAuthentication no\n";
        cfg << "Host *\n  User " << test::Sshd::user() << "\n  IdentityFile " << key.string()
            << "\n  IdentitiesOnly yes\n  PreferredAuthentications publickey\n  StrictHostKeyChecking no\n"
               "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n";
        const auto askpass = dir / "askpass";
        std::ofstream(askpass) << "#!/bin/sh\necho '" << test::Sshd::password() << "'\n";
        ::chmod(askpass.c_str(), 0700);
        ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
        ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    }

    const std::filesystem::path& config() const { return m_config; }

    ssh::SshHop sshd_hop() const {
        return ssh::SshHop{"127.0.0.1", m_server.port(), test::Sshd::user(), SshCredential::key_file(m_key.string())};
    }

    // The routes that `wanted` selects: "direct", "jump" (every route
    // through a jump host), "all", or one route by its name.
    std::vector<Route> select(const std::string& wanted) const {
        std::vector<Route> all;
        auto sshd_hops = [this](std::size_t n) {
            return [this, n] {
                std::vector<ssh::SshHop> v;
                for (std::size_t i = 0; i < n; ++i)
                    v.push_back(sshd_hop());
                return v;
            };
        };
        all.push_back({"direct", sshd_hops(0), 0, ""});
        all.push_back({"1 jump (sshd)", sshd_hops(1), 1, "sshd-bastion-1"});
        all.push_back({"2 jumps (sshd)", sshd_hops(2), 2, "sshd-bastion-1,sshd-bastion-2"});
        if (m_dropbear) {
            auto dropbear = [port = m_dropbear->port()] {
                std::vector<ssh::SshHop> v;
                v.push_back(ssh::SshHop{"127.0.0.1", port, test::Sshd::user(),
                                        SshCredential::password(test::Sshd::password())});
                return v;
            };
            all.push_back({"1 jump (dropbear)", dropbear, 1, "dropbear-bastion"});
        }
        std::vector<Route> out;
        for (auto& r : all) {
            bool direct = r.hops == 0;
            if (wanted == r.name || wanted == "all" || (wanted == "direct" && direct) || (wanted == "jump" && !direct))
                out.push_back(std::move(r));
        }
        return out;
    }

    // The OpenSSH options of a route for ssh, sftp or scp (without the
    // destination): the config file, -J and the target's port.
    std::string openssh_options(const Route& route, const char* port_flag) const {
        std::string s = "-F " + m_config.string() + " " + port_flag + " " + std::to_string(m_server.port());
        if (!route.openssh_jump.empty()) s += " -J " + route.openssh_jump;
        return s;
    }

  private:
    const test::Sshd& m_server;
    std::filesystem::path m_key;
    std::filesystem::path m_config;
    std::unique_ptr<test::Dropbear> m_dropbear;
};

} // namespace qarn::bench
