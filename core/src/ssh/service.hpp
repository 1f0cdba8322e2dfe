// Work that lives on an SSH session's worker thread beside the shell: the
// SFTP channel, and later the tunnels. Their libssh objects must stay on
// that thread, so SshSession::attach() hands the worker a maker that runs
// there with the target hop's libssh session; the service it makes is then
// stepped on every round of the worker's loop until it reports that it has
// ended, and told when the session ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <poll.h>

struct ssh_session_struct;

namespace qarn::ssh {

class WorkerService {
  public:
    enum class Step {
        Idle,  // nothing moved; the worker may sleep until a socket or a command wakes it
        Busy,  // something moved; run another round before sleeping
        Ended, // done for good: the worker drops it (its libssh objects already freed)
    };
    virtual ~WorkerService() = default;
    // Worker thread, once per round of the loop. Must not block.
    virtual Step step() = 0;
    // Worker thread: the session is ending. Answer every waiter and free
    // every libssh object now; step() is not called again.
    virtual void end() = 0;
    // Worker thread, before the loop sleeps: sockets of its own that should
    // wake the loop, and an earlier deadline when it has one.
    virtual void wants(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point& deadline) {
        (void)fds;
        (void)deadline;
    }
    // Worker thread, when the loop has slept: the list that this round's
    // wants() calls filled (every service's sockets, this one's from where
    // its own call began), with what the poll reported for each (revents, 0
    // for none), so that the next step need not try the ones not ready.
    virtual void woke(std::span<const pollfd> fds) { (void)fds; }
};

// Runs once on the worker with the target's libssh session; may answer null
// (nothing to keep). Never run when the session has ended: the maker is then
// destroyed unrun, which its owner must treat as the session's end.
using ServiceMaker = std::function<std::shared_ptr<WorkerService>(ssh_session_struct* target)>;

} // namespace qarn::ssh
