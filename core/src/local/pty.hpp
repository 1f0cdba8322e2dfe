// The one layer over the pseudo-terminal and process calls of local shells
// (posix_openpt, fork/exec, waitid, kill). Every descriptor it makes is
// close-on-exec, and a started shell inherits no descriptor but its
// terminal on 0, 1 and 2. Failures are texts from errno.
#pragma once

#include "error/result.hpp"
#include "runtime/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarn::local::pty {

struct Pair {
    UniqueFd master;
    UniqueFd slave;
};

// Opens a pseudo-terminal pair of this size (pixel sizes 0).
Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols);
// Sets the terminal size seen by the shell's side.
Result<void> set_size(int master, std::uint16_t rows, std::uint16_t cols);
// A second descriptor of the same terminal end, close-on-exec.
Result<UniqueFd> duplicate(int fd);

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args; // after argument zero (the program path)
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env; // over the inherited environment
};

// Starts the command as the leader of a new session whose controlling
// terminal is `slave`. Fails (the child already reaped) when the program
// could not be started. Blocks until the exec has happened or failed.
Result<pid_t> start(int slave, const Command& command);

// A started child, shared by the session (which may hang it up) and the
// thread that waits for its end. Signals go out only while the child is
// still unreaped, under the same lock as the reaping, so a recycled
// process id is never signalled.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Blocks until the child has exited, then reaps it. Call once.
    void wait_exit();
    // SIGHUP to the child's process group and to the child; nothing once reaped.
    void hang_up();
    // Waits at most `limit` for the child to exit; true once it has.
    bool wait_exit_for(std::chrono::milliseconds limit);
    // SIGKILL to the process group and the child, then reaps it (blocks briefly).
    void kill_and_reap();
    bool reaped();

private:
    std::mutex m_mutex;
    pid_t m_pid;
    bool m_reaped = false;
};

} // namespace qarn::local::pty
