// The remote host monitor's protocol: the sampling script run by a plain
// "sh" on the target, the parser of the blocks it prints every 2 seconds and
// the ServerStats record sent to the UI. No I/O here: the SSH worker feeds
// channel data into MonitorReader and queues what comes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::monitor {

struct DiskUsage {
    std::string mount;
    std::uint64_t used_kb = 0;
    std::uint64_t total_kb = 0;
    bool operator==(const DiskUsage&) const = default;
};

struct ServerStats {
    std::string hostname;
    std::optional<float> cpu_percent;
    std::uint64_t mem_used_kb = 0;
    std::uint64_t mem_total_kb = 0;
    std::optional<double> rx_bytes_per_sec;
    std::optional<double> tx_bytes_per_sec;
    std::uint64_t uptime_secs = 0;
    std::uint32_t sessions = 0;
    std::optional<std::string> cwd;
    std::vector<DiskUsage> disks;

    // Compact JSON, every key in its fixed order, numbers printed shortest
    // (a single-precision 12.34 is written 12.34).
    std::string to_json() const;
};

// The script fed to the remote shell as its whole input (LF line ends).
std::string_view sampling_script();

using Clock = std::chrono::steady_clock;

// Remembers the previous sample to turn counters into rates.
class Sampler {
public:
    // Parses one block. Nothing when the block has no usable processor or
    // memory line; the sampler is then unchanged.
    std::optional<ServerStats> push(std::string_view block, Clock::time_point now);

private:
    struct Previous {
        std::uint64_t total = 0, idle = 0, rx = 0, tx = 0;
        Clock::time_point at;
    };
    std::optional<Previous> m_prev;
};

// What the reader keeps of a line without its line feed, and of a block
// without its "--" line; past either the monitor ends.
inline constexpr std::size_t kMonitorLineCap = 64 * 1024;
inline constexpr std::size_t kMonitorBlockCap = 64 * 1024;

// Splits channel output into lines and blocks. Each call decodes its bytes
// on their own (invalid UTF-8 becomes U+FFFD); an incomplete line waits for
// the next call, and only the new bytes are searched for line feeds. A
// sample without stats ends the reader: a block without a usable processor
// or memory line, or a line or block longer than its cap. Later calls
// return nothing.
class MonitorReader {
public:
    struct Sample {
        std::optional<ServerStats> stats; // nothing: the monitor must end
    };
    std::vector<Sample> feed(std::string_view bytes, Clock::time_point now);

private:
    std::string m_text;         // the incomplete last line
    std::string m_block;
    Sampler m_sampler;
    bool m_ended = false;
};

} // namespace qarn::monitor
