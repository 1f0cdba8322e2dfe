/*
 * Records what the code under test sends, and lets the test decide when posted work runs. Channels
 * and reply recorders store messages under a mutex for later inspection. Posted functions wait in
 * a queue until a test thread pumps them through run_posted() or pump_until(), which share one
 * running total.
 */
#include "support/fake_shell.hpp"

#include <utility>

#include <algorithm>

namespace qarn::testing {

bool FakeChannel::send_bytes(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(m_mutex);
    m_released.wait_for(lock, std::chrono::seconds(10), [&] { return !m_held; });
    // Counted after the wait, so a held send takes its index when it gets through. Refused sends
    // count too, and send_json() shares the counter: after fail_from(2), indexes 0 and 1 succeed
    // and 2 onwards fail.
    const int index = m_attempts++;
    if (m_fail_from >= 0 && index >= m_fail_from) return false;
    m_frames.emplace_back(bytes.begin(), bytes.end());
    // An empty frame is recorded but has no tag to count. A frame of bytes 0, 65, 66 adds 2
    // payload bytes and one frame to tag 0.
    if (!bytes.empty()) {
        m_payload_bytes[bytes[0]] += bytes.size() - 1;
        ++m_frame_counts[bytes[0]];
    }
    return true;
}

bool FakeChannel::send_json(std::string json_text) {
    std::lock_guard lock(m_mutex);
    const int index = m_attempts++;
    if (m_fail_from >= 0 && index >= m_fail_from) return false;
    m_jsons.push_back(std::move(json_text));
    return true;
}

void FakeChannel::on_closed(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_page_closed) {
            m_on_closed = std::move(fn);
            return;
        }
    }
    // Called with the mutex released, since the receiver may call back into this channel and the
    // mutex is not recursive.
    if (fn) fn();
}

void FakeChannel::page_closes() {
    std::function<void()> fn;
    {
        std::lock_guard lock(m_mutex);
        m_page_closed = true;
        m_fail_from = 0;
        m_attempts = 0;
        // Taking the receiver out leaves nothing for a second close to run.
        fn = std::exchange(m_on_closed, nullptr);
    }
    if (fn) fn();
}

void FakeChannel::fail_from(int n) {
    std::lock_guard lock(m_mutex);
    m_fail_from = n;
    m_attempts = 0;
}

void FakeChannel::hold_sends() {
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void FakeChannel::release_sends() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_released.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeChannel::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::uint64_t FakeChannel::payload_bytes(std::uint8_t tag) const {
    std::lock_guard lock(m_mutex);
    return m_payload_bytes[tag];
}

std::size_t FakeChannel::frame_count(std::uint8_t tag) const {
    std::lock_guard lock(m_mutex);
    return m_frame_counts[tag];
}

std::vector<std::string> FakeChannel::jsons() const {
    std::lock_guard lock(m_mutex);
    return m_jsons;
}

int FakeChannel::attempts() const {
    std::lock_guard lock(m_mutex);
    return m_attempts;
}

void FakeServices::emit(const std::string& name, std::string payload_json) {
    std::lock_guard lock(m_mutex);
    emitted.emplace_back(name, std::move(payload_json));
}

std::vector<std::pair<std::string, std::string>> FakeServices::emitted_copy() const {
    std::lock_guard lock(m_mutex);
    return emitted;
}

shell::ChannelPtr FakeServices::channel(std::string_view ref) {
    std::lock_guard lock(m_mutex);
    auto it = m_channels.find(ref);
    return it == m_channels.end() ? nullptr : it->second;
}

std::string FakeServices::add_channel(std::shared_ptr<FakeChannel> ch) {
    std::lock_guard lock(m_mutex);
    // Channels are never removed from the map, so size plus one gives a fresh number each time: 1
    // for the first, 2 for the second.
    std::string ref = std::string(shell::kChannelPrefix) + std::to_string(m_channels.size() + 1);
    m_channels.emplace(ref, std::move(ch));
    return ref;
}

void FakeServices::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(fn));
    }
    m_cv.notify_all();
}

Result<void> FakeServices::open_folder(const std::filesystem::path& dir) {
    // Recorded before the error check, so a test sees the request even when it is made to fail.
    opened.push_back(dir);
    if (open_folder_error) return AnyError::text(*open_folder_error);
    return ok();
}

bool FakeServices::run_posted(int n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    // The total covers the object's whole life, so a caller passes a running count: after two
    // replies, waiting for the next means n = 3. If that many have already run, it returns at
    // once.
    while (m_ran < n) {
        if (m_posted.empty()) {
            // The queue is looked at again on timeout because a post can land just as the deadline
            // passes.
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_posted.empty()) return false;
            continue;
        }
        run_front(lock);
    }
    return true;
}

bool FakeServices::pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition runs without the lock, so it may call methods that take it, such as
    // emitted_copy().
    while (!cond()) {
        std::unique_lock lock(m_mutex);
        if (m_posted.empty()) {
            // Woken by a post; the short slice re-checks conditions that no post signals.
            auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            m_cv.wait_until(lock, slice, [&] { return !m_posted.empty(); });
            if (std::chrono::steady_clock::now() >= deadline) return cond();
            continue;
        }
        run_front(lock);
    }
    return true;
}

// Needs the lock held and a non-empty queue. The function is removed and counted before it runs,
// and runs unlocked so that it can post more work or emit events without deadlock.
void FakeServices::run_front(std::unique_lock<std::mutex>& lock) {
    auto fn = std::move(m_posted.front());
    m_posted.pop_front();
    ++m_ran;
    lock.unlock();
    fn();
    lock.lock();
}

int FakeServices::posted_waiting() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_posted.size());
}

shell::Reply ReplyRecorder::reply() {
    // The reply shares ownership of the box, so one that arrives after the recorder is gone still
    // writes to live memory.
    return shell::Reply([box = m_box](bool ok, std::string json) {
        std::lock_guard lock(box->mutex);
        box->replies.push_back({ok, std::move(json)});
    });
}

std::vector<Replied> ReplyRecorder::all() const {
    std::lock_guard lock(m_box->mutex);
    return m_box->replies;
}

std::optional<Replied> ReplyRecorder::only() const {
    std::lock_guard lock(m_box->mutex);
    if (m_box->replies.size() != 1) return std::nullopt;
    return m_box->replies.front();
}

} // namespace qarn::testing
