// Fakes of the shell's services for tests without a display: channels that
// record (and can refuse) messages, a GUI-thread post queue that the test
// pumps, recorded replies.
#pragma once

#include "shell/shell.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qarn::testing {

class FakeChannel : public shell::Channel {
public:
    bool send_bytes(std::span<const std::uint8_t> bytes) override;
    bool send_json(std::string json_text) override;
    // From the n-th send on (0: the first), every send fails.
    void fail_from(int n);
    // While held, a send waits (at most 10 s) until release_sends(): a test
    // can let a producer fill the queue before the consumer sees any of it.
    void hold_sends();
    void release_sends();
    std::vector<std::vector<std::uint8_t>> frames() const;
    // The payload bytes and the number of the frames with this tag (their
    // first byte) so far, kept as they come: a test that waits for a flood
    // asks without copying it (frames() under the senders' lock, every few
    // milliseconds, slows the flood it waits for).
    std::uint64_t payload_bytes(std::uint8_t tag) const;
    std::size_t frame_count(std::uint8_t tag) const;
    std::vector<std::string> jsons() const;
    int attempts() const;
    // As the shell does: the receiver runs once at the page's close, or at
    // once when registered after it.
    void on_closed(std::function<void()> fn) override;
    // The page closes the channel (Channel.close): sends fail from now on.
    void page_closes();

private:
    std::function<void()> m_on_closed;
    bool m_page_closed = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_fail_from = -1;
    int m_attempts = 0;
    std::vector<std::vector<std::uint8_t>> m_frames;
    std::array<std::uint64_t, 256> m_payload_bytes{};
    std::array<std::size_t, 256> m_frame_counts{};
    std::vector<std::string> m_jsons;
};

class FakeServices : public shell::Services {
public:
    void emit(const std::string& name, std::string payload_json) override;
    shell::ChannelPtr channel(std::string_view ref) override;
    void post(std::function<void()> fn) override;
    Result<void> open_folder(const std::filesystem::path& dir) override;
    std::string version() const override { return "0.2.2"; }

    // Makes a channel of this page; its argument text is returned.
    std::string add_channel(std::shared_ptr<FakeChannel> ch);
    // Runs posted functions (as the GUI thread would) until at least `n`
    // have run in total or the timeout passes. True when they did.
    bool run_posted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int posted_waiting() const;
    // Runs posted functions as they arrive until cond() holds or the
    // timeout passes; true when it held. For tests that keep several task
    // commands in flight (and so do not count replies).
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::vector<std::filesystem::path> opened;   // open_folder arguments
    std::optional<std::string> open_folder_error; // make open_folder fail
    std::vector<std::pair<std::string, std::string>> emitted;
    // A copy of `emitted` taken under the lock, for events emitted from other threads.
    std::vector<std::pair<std::string, std::string>> emitted_copy() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_posted;
    int m_ran = 0;
    std::map<std::string, std::shared_ptr<FakeChannel>, std::less<>> m_channels;

    // Runs the oldest posted function with `lock` released; held again on return.
    void run_front(std::unique_lock<std::mutex>& lock);
};

// One recorded reply.
struct Replied {
    bool ok;
    std::string json;
};

// A Reply that records into `out`; counts calls so a double reply shows.
class ReplyRecorder {
public:
    shell::Reply reply();
    std::vector<Replied> all() const;
    std::optional<Replied> only() const; // the one reply, nullopt when none or several

private:
    struct Box {
        std::mutex mutex;
        std::vector<Replied> replies;
    };
    std::shared_ptr<Box> m_box = std::make_shared<Box>();
};

} // namespace qarn::testing
