// One run of the argon2 command-line tool (Argon2id, version 0x13, one
// lane, 32 bytes, raw output to /dev/null) with the password on its
// standard input: the reference the Argon2 benchmarks run beside ours.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

extern char** environ;

namespace qarn::bench {

// True when the tool ran and succeeded.
inline bool run_argon2_tool(std::string_view password, const std::string& salt, std::uint32_t passes,
                            std::uint32_t memory_kib) {
    int in[2];
    if (pipe(in) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string t = std::to_string(passes), k = std::to_string(memory_kib);
    const char* argv[] = {"argon2", salt.c_str(), "-id", "-v", "13", "-t", t.c_str(), "-k", k.c_str(),
                          "-p",     "1",          "-l",  "32", "-r", nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc == 0 && write(in[1], password.data(), password.size()) < 0) rc = -1;
    close(in[1]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) != pid) rc = -1;
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace qarn::bench
