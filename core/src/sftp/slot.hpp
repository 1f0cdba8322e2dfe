// The SFTP slot of an SSH session: empty until the first successful
// opening, then the same client for the rest of the session.
#pragma once

#include "runtime/guarded.hpp"
#include "sftp/sftp.hpp"

#include <deque>
#include <memory>

namespace qarn::sftp {

using CoreDone = std::function<void(Result<std::shared_ptr<const Core>>)>;

struct Slot {
    struct State {
        std::shared_ptr<const Core> core;
        bool opening = false;         // the one opening permit is out
        std::deque<CoreDone> waiters; // in line behind it
    };
    Guarded<State> state;
};

std::shared_ptr<Slot> make_slot();
// Opens the channel on the session's worker; the caller holds the permit.
void start_opening(ssh::SshSession session, std::shared_ptr<Slot> slot, CoreDone done);

} // namespace qarn::sftp
