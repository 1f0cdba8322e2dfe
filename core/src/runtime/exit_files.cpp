/*
 * Keeps a fixed table of file paths that are unlinked when a handled signal ends the process or
 * remove_exit_files is called directly. An ExitFile claims a free slot, copies its path in and
 * marks it ready; releasing it frees the slot. The slot's atomic state orders these steps, as a
 * signal handler must not take a lock.
 */
#include "runtime/exit_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace qarn::runtime {

namespace {

// Free -> Writing (one owner fills the path) -> Ready -> back to Free. The
// removal reads only Ready slots; a slot being released is skipped (its
// owner keeps or removes the file itself).
enum : int { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

Slot g_slots[kExitFileSlots];
static_assert(std::atomic<int>::is_always_lock_free);

void on_exit_signal(int) {
    remove_exit_files();
    _exit(0);
}

} // namespace

ExitFile::ExitFile(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A slot also holds the terminating zero, so the longest path that fits has PATH_MAX - 1
    // bytes.
    if (text.empty() || text.size() >= PATH_MAX) return;
    for (int i = 0; i < kExitFileSlots; ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the state found.
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
        std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
        // The release store pairs with the acquire load in remove_exit_files: whoever sees this
        // kReady sees the whole path.
        g_slots[i].state.store(kReady, std::memory_order_release);
        m_slot = i;
        return;
    }
}

ExitFile::ExitFile(ExitFile&& other) noexcept : m_slot(std::exchange(other.m_slot, -1)) {}

ExitFile& ExitFile::operator=(ExitFile&& other) noexcept {
    if (this != &other) {
        release();
        m_slot = std::exchange(other.m_slot, -1);
    }
    return *this;
}

void ExitFile::release() {
    if (m_slot < 0) return;
    g_slots[m_slot].state.store(kWriting, std::memory_order_release);
    g_slots[m_slot].path[0] = '\0';
    g_slots[m_slot].state.store(kFree, std::memory_order_release);
    m_slot = -1;
}

int remove_exit_files() {
    int removed = 0;
    for (auto& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) != kReady) continue;
        // A file already gone is not counted.
        if (::unlink(slot.path) == 0) ++removed;
    }
    return removed;
}

void install_exit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            sigaction(sig, &sa, nullptr);
    });
}

} // namespace qarn::runtime
