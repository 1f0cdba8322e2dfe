// The worker side of the SFTP client: one session channel with the "sftp"
// subsystem, its version exchange, and requests matched to replies by id.
// Lives on the SSH session's worker thread only (a WorkerService); other
// threads reach it through Sftp, which posts work to that thread.
#pragma once

#include "sftp/types.hpp"
#include "sftp/wire.hpp"
#include "ssh/service.hpp"
#include "ssh/worker.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qarn::sftp {

namespace detail {

class SftpChannel final : public ssh::detail::Chan, public ssh::WorkerService {
  public:
    // Starts opening; `opened` runs once on the worker thread with the
    // server's limits or the failure (then the service ends by itself).
    SftpChannel(ssh_session target, OpenedFn opened);
    ~SftpChannel() override;
    // Sets the outcome callback before the first step.
    void set_opened(OpenedFn opened) { m_opened = std::move(opened); }

    // Worker thread. Queues one request; `reply` runs once on the worker
    // thread with the reply packet or the channel's failure. A reply longer
    // than `reply_cap` bytes fails the whole channel.
    void request(std::uint8_t type, std::string_view body, std::uint32_t reply_cap, ReplyFn reply);

    Step step() override;
    void end() override;

  private:
    void on_data(std::string_view bytes, bool is_stderr) override;
    void parse();
    void fail(AnyError error);
    bool flush();
    void opening_failed(AnyError error);
    void on_version(std::string_view body);
    void on_limits(Result<Packet> reply);

    enum class State { Opening, Requesting, Version, Limits, Ready, Failed };
    struct Pending {
        std::uint32_t cap;
        ReplyFn reply;
    };

    State m_state = State::Opening;
    OpenedFn m_opened;
    std::chrono::steady_clock::time_point m_deadline;
    Limits m_limits;
    std::uint32_t m_next_id = 1;
    std::unordered_map<std::uint32_t, Pending> m_pending;
    std::vector<std::pair<ReplyFn, Packet>> m_ready; // whole replies, dispatched by step()
    std::string m_in;
    std::size_t m_in_pos = 0;
    std::string m_out;
    std::size_t m_out_pos = 0;
    std::optional<AnyError> m_error;
};

} // namespace detail
} // namespace qarn::sftp
