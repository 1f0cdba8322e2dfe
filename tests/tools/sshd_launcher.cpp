// Starts the sshd fixture for a test written in another language.
//
// Prints one JSON line {"port":N,"user":"...","password":"...","dir":"...",
// "home":"..."} (the account's name and home folder)
// on standard output once the server listens, then reads commands, one per
// line, on standard input:
//   kill      SIGKILL for the server and its sessions ("killed" when done)
//   restart   new host key, same port ("restarted" or "failed")
//   authorize <public key line>   adds a key to authorized_keys ("ok")
// End of input stops the server and exits.
//
// Options: --no-forwarding (no TCP forwarding), --no-sftp (no SFTP
// subsystem), --config <line> (a line appended to sshd_config, for example
// a Subsystem of the test's own; repeatable), --login-shell <path> (logins
// use the account of that login shell, "qarn-<basename>"; "busybox-ash" for
// busybox's ash), --login-grace <secs> (the server's LoginGraceTime).
#include "sshd/sshd.hpp"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The values printed are ours (port, fixed user, temp folder), but the
// folder name goes through an escape anyway so the line stays valid JSON.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    qarn::test::SshdOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-forwarding")
            options.allow_tcp_forwarding = false;
        else if (arg == "--no-sftp")
            options.sftp_subsystem = false;
        else if (arg == "--config" && i + 1 < argc)
            options.extra_config += std::string(argv[++i]) + "\n";
        else if (arg == "--login-grace" && i + 1 < argc)
            options.login_grace_secs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--login-shell" && i + 1 < argc) {
            options.login_shell = argv[++i];
            if (options.login_shell == "busybox-ash") options.login_shell = qarn::test::Sshd::busybox_ash();
        } else {
            std::cerr << "sshd fixture: unknown option " << arg << "\n";
            return 2;
        }
    }
    std::string why;
    auto server = qarn::test::Sshd::start(options, &why);
    if (!server) {
        std::cerr << "sshd fixture: " << why << "\n";
        return 1;
    }
    std::cout << "{\"port\":" << server->port() << ",\"user\":" << json_string(server->login())
              << ",\"password\":" << json_string(qarn::test::Sshd::password())
              << ",\"dir\":" << json_string(server->dir().string())
              << ",\"home\":" << json_string(server->home().string()) << "}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "kill") {
            server->kill_all();
            std::cout << "killed" << std::endl;
        } else if (line == "restart") {
            std::cout << (server->restart_with_new_host_key(&why) ? "restarted" : "failed") << std::endl;
        } else if (line.rfind("authorize ", 0) == 0) {
            server->authorize(line.substr(10));
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
