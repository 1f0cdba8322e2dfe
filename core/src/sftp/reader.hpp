// RemoteReader: reads one remote file in file order with up to kInFlight
// READ requests out, whatever order and length the replies come in.
//
// A server may answer any READ with fewer bytes than asked, in any order,
// and a server under strain may answer "end of file" for a far offset while
// the file goes on. So the file ends only where the server answers end of
// file for the offset right after the last byte received; a short reply is
// always followed by a request for its rest; an empty DATA reply is asked
// again a few times and then refused. Replies find their slot by tag in
// constant time, and the slots never outnumber the pipeline: memory stays
// at kInFlight requests' worth whatever the server does.
#pragma once

#include "sftp/sftp.hpp"

#include <array>
#include <functional>
#include <span>

namespace qarn::sftp {

class RemoteReader {
  public:
    static constexpr std::size_t kInFlight = 64;
    // Bytes asked for at once; fewer slots than kInFlight take larger requests.
    static constexpr std::size_t kInFlightBytes = std::size_t{4} << 20;
    // Empty DATA replies in a row for one range before the read fails.
    static constexpr unsigned kMaxEmpty = 8;
    // Sends a batch of requests whose replies land in the mailbox by tag.
    using SendFn = std::function<void(std::vector<Request>, const std::shared_ptr<Mailbox>&)>;

    // Slots in use for requests of read_len bytes: kInFlightBytes' worth,
    // between 8 and kInFlight.
    static std::size_t depth_for(std::uint32_t read_len);

    RemoteReader(const Sftp& s, std::string handle);
    RemoteReader(SendFn send, std::uint32_t read_len, std::string handle);
    // Up to buf.size() bytes; 0 only at the end of the file. Blocks.
    Result<std::size_t> read(std::span<char> buf);

  private:
    enum class State {
        Asking, // a request is out for [offset + got, offset + len)
        Full,   // every byte is in
        Unsure, // end of file answered while an earlier range was not in: asked again later
        Ended,  // the file ends at offset + got
    };
    struct Slot {
        std::uint64_t offset = 0;
        std::uint32_t len = 0;
        std::uint32_t got = 0;   // bytes in
        std::uint32_t taken = 0; // bytes handed out
        std::uint64_t tag = 0;   // of the request out; 0 when none
        State state = State::Asking;
        unsigned empty = 0;      // empty replies in a row
        std::uint64_t proof = 0; // m_proven when the request went out
        std::string store;       // the first reply whole (no copy), later pieces appended
        std::size_t base = 0;    // where the data starts in store
    };

    Slot& at(std::size_t position) { return m_slots[(m_head + position) % kInFlight]; }
    std::size_t position_of(std::size_t index) const { return (index + kInFlight - m_head) % kInFlight; }
    void fill();
    void ask(std::size_t index, std::vector<Request>& batch);
    void send(std::vector<Request> batch);
    Result<void> take_reply();
    Result<void> on_reply(std::size_t index, Packet packet, std::vector<Request>& batch);
    Result<void> on_data(std::size_t index, std::string body, std::vector<Request>& batch);
    void on_end(std::size_t index);
    void recheck(std::vector<Request>& batch);

    SendFn m_send;
    std::uint32_t m_read_len;
    std::string m_handle;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    std::array<Slot, kInFlight> m_slots;
    std::size_t m_head = 0;  // index of the slot at the lowest offset
    std::size_t m_count = 0; // slots in use, in file order from m_head
    std::size_t m_unsure = 0;
    std::size_t m_depth;     // slots used: kInFlight, fewer for large requests
    std::uint64_t m_next_offset = 0;
    std::uint64_t m_proven = 0; // the furthest end of data received
    std::uint64_t m_next_seq = 1;
    bool m_ended = false;
};

} // namespace qarn::sftp
