// The worker side of the SFTP client: one session channel with the "sftp"
// subsystem carrying the bytes of an SftpProtocol (the version exchange,
// requests matched to replies by id). Lives on the SSH session's worker
// thread only (a WorkerService); other threads reach it through Sftp,
// which posts work to that thread.
#pragma once

#include "sftp/protocol.hpp"
#include "sftp/types.hpp"
#include "sftp/wire.hpp"
#include "ssh/service.hpp"
#include "ssh/worker.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qarn::sftp {

namespace detail {

class SftpChannel final : public ssh::detail::Chan, public ssh::WorkerService {
  public:
    // Starts opening; `opened` runs once on the worker thread with the
    // server's limits or the failure (then the service ends by itself).
    SftpChannel(ssh_session target, OpenedFn opened);
    ~SftpChannel() override;
    // Sets the outcome callback before the first step.
    void set_opened(OpenedFn opened) { m_protocol.set_opened(std::move(opened)); }

    // Worker thread. Queues one request; `reply` runs once on the worker
    // thread with the reply packet or the channel's failure. A reply longer
    // than `reply_cap` bytes fails the whole channel.
    void request(std::uint8_t type, std::string_view body, std::uint32_t reply_cap, ReplyFn reply) {
        m_protocol.request(type, body, reply_cap, std::move(reply));
    }

    Step step() override;
    void end() override;

  private:
    void on_data(std::string_view bytes, bool is_stderr) override;
    bool flush();
    bool dispatch();

    // The libssh steps before the subsystem runs.
    enum class Opening { Session, Subsystem, Done };

    Opening m_opening = Opening::Session;
    SftpProtocol m_protocol;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace detail
} // namespace qarn::sftp
