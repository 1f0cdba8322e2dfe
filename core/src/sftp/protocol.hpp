// The SFTP client's side of the byte stream, without libssh: the version
// exchange, the limits request, requests framed and their replies matched
// by id. SftpChannel carries its bytes; the fuzz target drives it alone.
// One thread only (the SSH session's worker).
#pragma once

#include "sftp/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarn::sftp::detail {

class SftpProtocol {
  public:
    explicit SftpProtocol(OpenedFn opened) : m_opened(std::move(opened)) {}
    void set_opened(OpenedFn opened) { m_opened = std::move(opened); }

    // The subsystem runs: INIT is queued and the version awaited. `opened`
    // runs once with the server's limits, or with the failure.
    void start();
    // Queues one request; `reply` gets the reply packet or the failure. A
    // reply longer than `reply_cap` bytes fails the whole stream.
    void request(std::uint8_t type, std::string_view body, std::uint32_t reply_cap, ReplyFn reply);
    // The server's bytes. Whole replies are answered at once, from here.
    void feed(std::string_view bytes);
    // The stream failed: every request still out is answered with `error`
    // through take_ready(), and an opening still out learns it as the
    // server's refusal.
    void fail(AnyError error);
    // The opening failed before the subsystem ran: `opened` gets `error`.
    void opening_failed(AnyError error);

    bool failed() const { return m_state == State::Failed; }
    bool ready() const { return m_state == State::Ready; }
    const std::optional<AnyError>& error() const { return m_error; }
    // Bytes queued for the server; sent(n) drops the first n of them.
    std::string_view unsent() const { return std::string_view(m_out).substr(m_out_pos); }
    void sent(std::size_t n);
    // Replies to hand out now: a failed request's packet has type 0.
    std::vector<std::pair<ReplyFn, Packet>> take_ready() { return std::exchange(m_ready, {}); }

  private:
    void parse();
    void on_version(std::string_view body);
    void on_limits(Result<Packet> reply);
    void answer_pending();

    enum class State { Opening, Version, Limits, Ready, Failed };
    struct Pending {
        std::uint32_t cap;
        ReplyFn reply;
    };

    State m_state = State::Opening;
    OpenedFn m_opened;
    Limits m_limits;
    std::uint32_t m_next_id = 1;
    std::unordered_map<std::uint32_t, Pending> m_pending;
    std::vector<std::pair<ReplyFn, Packet>> m_ready;
    std::string m_in;
    std::size_t m_in_pos = 0;
    std::string m_out;
    std::size_t m_out_pos = 0;
    std::optional<AnyError> m_error;
};

} // namespace qarn::sftp::detail
