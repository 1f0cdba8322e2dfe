// Files that an orderly end of the process removes: the hidden temporaries
// of downloads still being written. The process ends with _exit (the window
// closed) or on SIGTERM, SIGINT or SIGHUP, and neither runs destructors, so
// the removal is done by remove_exit_files(), which the exit path calls and
// the signal handler of install_exit_signals() calls before _exit(0).
//
// A fixed table of slots, each with an atomic state, so that the removal
// is async-signal-safe (it only reads the table and calls unlink). Any thread.
#pragma once

#include <filesystem>

namespace qarn::runtime {

// Registers `path` while it lives; removing it from the table (not the
// file) when destroyed or released. A path too long for a slot, or a full
// table (kExitFileSlots files at once), leaves it unregistered.
class ExitFile {
  public:
    ExitFile() = default;
    explicit ExitFile(const std::filesystem::path& path);
    ExitFile(ExitFile&& other) noexcept;
    ExitFile& operator=(ExitFile&& other) noexcept;
    ~ExitFile() { release(); }
    // Out of the table: the file is kept or removed by its owner.
    void release();
    bool registered() const { return m_slot >= 0; }

  private:
    int m_slot = -1;
};

inline constexpr int kExitFileSlots = 256;

// Unlinks every registered file. Async-signal-safe; returns how many were removed.
int remove_exit_files();

// SIGTERM, SIGINT and SIGHUP: remove_exit_files(), then _exit(0). Once per process.
void install_exit_signals();

} // namespace qarn::runtime
