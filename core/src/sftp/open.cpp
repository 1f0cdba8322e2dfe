// SshSession::sftp: one opening at a time, shared by every caller.
//
// While an opening runs, its attempt (and every waiter in line, which holds
// a copy of the session handle) keeps the session's command queue open; the
// opening has its own time limit, so that lasts at most as long.
#include "sftp/channel.hpp"
#include "sftp/slot.hpp"

#include <algorithm>
#include <future>

namespace qarn::sftp {
namespace {

// One opening. Answers exactly once: from the channel's outcome, or, when
// the worker never ran it (the session had ended), when it is dropped.
struct Attempt {
    ssh::SshSession session;
    std::shared_ptr<Slot> slot;
    CoreDone done;

    Attempt(ssh::SshSession s, std::shared_ptr<Slot> sl, CoreDone d)
        : session(std::move(s)), slot(std::move(sl)), done(std::move(d)) {}
    ~Attempt() {
        if (done) finish(AnyError::text("the SSH session has ended"));
    }

    void finish(Result<std::shared_ptr<const Core>> result) {
        auto mine = std::exchange(done, nullptr);
        if (!mine) return;
        std::deque<CoreDone> waiters;
        CoreDone next;
        {
            auto state = slot->state.lock();
            if (result.ok()) {
                state->core = result.value();
                state->opening = false;
                waiters.swap(state->waiters);
            } else if (!state->waiters.empty()) {
                next = std::move(state->waiters.front()); // the permit passes to it
                state->waiters.pop_front();
            } else {
                state->opening = false;
            }
        }
        if (result.ok()) {
            auto core = result.value();
            mine(core);
            for (auto& w : waiters)
                w(core);
            return;
        }
        mine(std::move(result).take_error());
        if (next) start_opening(session, slot, std::move(next));
    }
};

// Request sizes: 32 KiB, which every server takes; when the server states
// its limits, reads as large as it allows (OpenSSH's 255 KiB, as its own
// client asks) and writes of 64 KiB, never more than they allow. Fewer
// requests per byte spare the server's side most: 255 KiB reads took the
// loopback download from 0.6-1.0 of OpenSSH's rate to 1.0-1.2 here. The
// reader keeps 4 MiB in flight whatever the size (RemoteReader::depth_for).
std::shared_ptr<const Core> make_core(std::weak_ptr<detail::SftpChannel> channel, const Limits& limits) {
    auto core = std::make_shared<Core>();
    core->channel = std::move(channel);
    core->limits = limits;
    if (limits.offered) {
        core->read_len = 261120;
        core->write_len = 65536;
    }
    if (limits.max_read > 0) core->read_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(core->read_len, limits.max_read));
    if (limits.max_write > 0)
        core->write_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(core->write_len, limits.max_write));
    if (limits.max_packet > 1024)
        core->write_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(core->write_len, limits.max_packet - 1024));
    return core;
}

} // namespace

void start_opening(ssh::SshSession session, std::shared_ptr<Slot> slot, CoreDone done) {
    auto attempt = std::make_shared<Attempt>(session, std::move(slot), std::move(done));
    session.attach([attempt](ssh_session target) -> std::shared_ptr<ssh::WorkerService> {
        auto channel = std::make_shared<detail::SftpChannel>(target, nullptr);
        std::weak_ptr<detail::SftpChannel> weak = channel;
        channel->set_opened([attempt, weak](Result<Limits> limits) {
            if (!limits.ok())
                attempt->finish(std::move(limits).take_error());
            else
                attempt->finish(make_core(weak, limits.value()));
        });
        return channel;
    });
}

std::shared_ptr<Slot> make_slot() { return std::make_shared<Slot>(); }

} // namespace qarn::sftp

namespace qarn::ssh {

void SshSession::sftp(std::function<void(Result<sftp::Sftp>)> done) {
    sftp::CoreDone wrapped = [session = *this, done = std::move(done)](Result<std::shared_ptr<const sftp::Core>> r) {
        if (!r.ok())
            done(std::move(r).take_error());
        else
            done(sftp::Sftp(session, r.value()));
    };
    std::shared_ptr<const sftp::Core> ready;
    {
        auto state = m_sftp->state.lock();
        if (state->core) {
            ready = state->core;
        } else if (state->opening) {
            state->waiters.push_back(std::move(wrapped));
            return;
        } else {
            state->opening = true;
        }
    }
    if (ready) return wrapped(ready);
    sftp::start_opening(*this, m_sftp, std::move(wrapped));
}

Result<sftp::Sftp> SshSession::sftp_wait() {
    auto promise = std::make_shared<std::promise<Result<sftp::Sftp>>>();
    auto future = promise->get_future();
    sftp([promise](Result<sftp::Sftp> r) { promise->set_value(std::move(r)); });
    return future.get();
}

} // namespace qarn::ssh
