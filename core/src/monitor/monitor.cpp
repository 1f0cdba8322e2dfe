/*
 * Turns the text output of a sampling script into server statistics. MonitorReader::feed gathers
 * incoming bytes into lines and lines into blocks, and a line "--" closes a block. Sampler::push
 * then parses the block line by line into a Parsed and derives a ServerStats from it. CPU load and
 * network rates are differences from the previous block, so one sampler must see the blocks of one
 * server in order. The reader stops for good at a block without CPU or memory figures, or when a
 * size cap is passed.
 */
#include "monitor/monitor.hpp"

#include "json/write.hpp"
#include "text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qarn::monitor {
namespace {

constexpr std::string_view kScript =
#include "monitor/script.sh.inc"
    ;

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class T>
std::optional<T> parse_uint(std::string_view w) {
    // The whole word must be a number that fits T: "12kB", "-1", an empty word and an overflow all
    // give nullopt.
    T v{};
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
    return v;
}

// Cuts at single spaces and leaves the rest uncut in the last part: "D 10 20 /mnt/my disk" with
// max_parts 4 gives "D", "10", "20" and "/mnt/my disk".
std::vector<std::string_view> split_spaces(std::string_view line, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) break;
        parts.push_back(line.substr(0, sp));
        line.remove_prefix(sp + 1);
    }
    parts.push_back(line);
    return parts;
}

std::uint64_t whole_seconds(std::string_view w) {
    // strtod needs a terminated string, which a view does not promise. "12345.67" gives 12345.
    std::string s(w);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || std::isnan(d) || d <= 0) return 0;
    // Casting a double that does not fit the integer is undefined behaviour, so large values,
    // infinity included, are capped first.
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// A float in its shortest decimal form, as a double that prints the same.
double shortest_float(float f) {
    // Widening 12.3f directly would print as 12.300000190734863; going through the text "12.3"
    // gives the double 12.3.
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    *p = '\0';
    return std::strtod(buf, nullptr);
}

struct Parsed {
    std::optional<std::string> host, cwd;
    bool cpu_seen = false, mem_seen = false;
    std::uint64_t total = 0, idle = 0, mem_total = 0, rx = 0, tx = 0, uptime = 0;
    std::optional<std::uint64_t> mem_available;
    std::uint32_t sessions = 0;
    std::vector<DiskUsage> disks;
};

// The directory of a "C" line: the bytes of readlink's output in hex, so
// that a name with a line feed, a backslash or any other byte comes through
// whole; readlink's own final line feed is dropped. nullopt for anything else.
std::optional<std::string> directory_of(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // The shortest accepted text is "2f0a", a slash and the line feed. This length test also makes
    // back() and front() below valid. "2f746d700a" gives "/tmp".
    if (hex.size() < 4 || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    if (out.back() != '\n' || out.front() != '/') return std::nullopt;
    out.pop_back();
    return out;
}

void parse_line(std::string_view line, Parsed& p) {
    if (line.starts_with("C ")) {
        p.cwd = directory_of(line.substr(2));
        return;
    }
    auto w = words(line);
    if (w.empty()) return;
    auto word = [&](std::size_t i) { return i < w.size() ? w[i] : std::string_view{}; };
    if (w[0] == "H") {
        if (w.size() > 1) p.host = std::string(w[1]);
        else p.host.reset();
    } else if (w[0] == "cpu") {
        std::vector<std::uint64_t> nums;
        // In /proc/stat the guest times follow the eighth value and are already counted in user
        // and nice time, so adding them would count them twice.
        for (std::size_t i = 1; i < w.size() && i <= 8; ++i)
            if (auto n = parse_uint<std::uint64_t>(w[i])) nums.push_back(*n);
        if (nums.size() < 5) return;
        p.total = 0;
        for (auto n : nums) p.total += n;
        // Idle plus iowait. "cpu 100 0 50 800 50 0 0 0" gives total 1000 and idle 850.
        p.idle = nums[3] + nums[4];
        p.cpu_seen = true;
    } else if (w[0] == "MemTotal:") {
        auto n = parse_uint<std::uint64_t>(word(1));
        p.mem_seen = n.has_value();
        p.mem_total = n.value_or(0);
    } else if (w[0] == "MemAvailable:") {
        p.mem_available = parse_uint<std::uint64_t>(word(1));
    } else if (w[0] == "N") {
        p.rx = parse_uint<std::uint64_t>(word(1)).value_or(0);
        p.tx = parse_uint<std::uint64_t>(word(2)).value_or(0);
    } else if (w[0] == "U") {
        p.uptime = whole_seconds(word(1));
    } else if (w[0] == "W") {
        p.sessions = parse_uint<std::uint32_t>(word(1)).value_or(0);
    } else if (w[0] == "D") {
        // Split again from the raw line, because words() would break a mount point that contains
        // spaces.
        auto parts = split_spaces(line, 4);
        if (parts.size() < 4) return;
        auto used = parse_uint<std::uint64_t>(parts[1]);
        auto size = parse_uint<std::uint64_t>(parts[2]);
        std::string_view mount = text::trim(parts[3]);
        if (used && size && !mount.empty()) p.disks.push_back({std::string(mount), *used, *size});
    }
}

} // namespace

std::string_view sampling_script() { return kScript; }

std::string ServerStats::to_json() const {
    json::Json j = json::Json::object();
    j["hostname"] = hostname;
    // null means that no rate could be worked out, which is different from a measured 0.
    j["cpuPercent"] = cpu_percent ? json::Json(shortest_float(*cpu_percent)) : json::Json(nullptr);
    j["memUsedKb"] = mem_used_kb;
    j["memTotalKb"] = mem_total_kb;
    j["rxBytesPerSec"] = rx_bytes_per_sec ? json::Json(*rx_bytes_per_sec) : json::Json(nullptr);
    j["txBytesPerSec"] = tx_bytes_per_sec ? json::Json(*tx_bytes_per_sec) : json::Json(nullptr);
    j["uptimeSecs"] = uptime_secs;
    j["sessions"] = sessions;
    j["cwd"] = cwd ? json::Json(*cwd) : json::Json(nullptr);
    json::Json disks_json = json::Json::array();
    for (const auto& d : disks) {
        json::Json dj = json::Json::object();
        dj["mount"] = d.mount;
        dj["usedKb"] = d.used_kb;
        dj["totalKb"] = d.total_kb;
        disks_json.push_back(std::move(dj));
    }
    j["disks"] = std::move(disks_json);
    return json::dump_compact(j);
}

std::optional<ServerStats> Sampler::push(std::string_view block, Clock::time_point now) {
    Parsed p;
    while (!block.empty()) {
        std::size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        parse_line(line, p);
    }
    // Returns before m_prev is touched, so a rejected block does not become the base for the next
    // difference.
    if (!p.cpu_seen || !p.mem_seen) return std::nullopt;

    ServerStats s;
    s.hostname = p.host.value_or("");
    s.cwd = p.cwd;
    s.mem_total_kb = p.mem_total;
    // 8000 total and 3000 available give 5000 used. The comparison keeps the unsigned subtraction
    // from wrapping.
    s.mem_used_kb = p.mem_available ? (p.mem_total > *p.mem_available ? p.mem_total - *p.mem_available : 0) : 0;
    s.uptime_secs = p.uptime;
    s.sessions = p.sessions;
    s.disks = std::move(p.disks);
    if (m_prev) {
        // Total going from 1000 to 1200 and idle from 850 to 1000 gives 1 - 150/200, so 25
        // percent. If the total did not grow or idle fell, as after a reboot, the load stays
        // empty.
        if (p.total > m_prev->total && p.idle >= m_prev->idle) {
            double busy = 1.0 - static_cast<double>(p.idle - m_prev->idle) / static_cast<double>(p.total - m_prev->total);
            s.cpu_percent = static_cast<float>(std::clamp(busy * 100.0, 0.0, 100.0));
        }
        double secs = std::chrono::duration<double>(now - m_prev->at).count();
        if (secs > 0) {
            // A counter that went backwards counts as no traffic. From 1000 to 5000 bytes in 2
            // seconds gives 2000 per second.
            s.rx_bytes_per_sec = static_cast<double>(p.rx > m_prev->rx ? p.rx - m_prev->rx : 0) / secs;
            s.tx_bytes_per_sec = static_cast<double>(p.tx > m_prev->tx ? p.tx - m_prev->tx : 0) / secs;
        }
    }
    m_prev = Previous{p.total, p.idle, p.rx, p.tx, now};
    return s;
}

std::vector<MonitorReader::Sample> MonitorReader::feed(std::string_view bytes, Clock::time_point now) {
    std::vector<Sample> out;
    if (m_ended) return out;
    // Ends the stream: buffers are dropped and a last sample without stats tells the caller.
    // Samples already completed in this call are still returned before it.
    auto end = [&] {
        m_ended = true;
        m_text.clear();
        m_block.clear();
        out.push_back({std::nullopt});
        return out;
    };
    // What m_text holds has no line feed: only the new text is searched.
    std::size_t from = m_text.size();
    m_text += text::sanitize_utf8(bytes);
    std::size_t start = 0; // where the current line begins
    for (std::size_t nl; (nl = m_text.find('\n', from)) != std::string::npos; start = from = nl + 1) {
        std::string_view line(m_text.data() + start, nl - start);
        // Trimming serves only the "--" test; the block receives the line as it came.
        std::string_view trimmed = line;
        while (!trimmed.empty() && std::string_view(" \t\r\v\f").find(trimmed.back()) != std::string_view::npos)
            trimmed.remove_suffix(1);
        if (trimmed == "--") {
            // All blocks completed in one call share the same now, so the second of them has zero
            // elapsed time and gets no network rates.
            out.push_back({m_sampler.push(m_block, now)});
            m_block.clear();
            if (!out.back().stats) {
                m_ended = true;
                m_text.clear();
                return out;
            }
        } else {
            if (m_block.size() + line.size() + 1 > kMonitorBlockCap) return end();
            m_block.append(line);
            m_block += '\n';
        }
    }
    // Keeps only the unfinished line, which has no line feed; the next call relies on that when it
    // searches from the old end. The line cap therefore applies to this remainder alone.
    m_text.erase(0, start);
    if (m_text.size() > kMonitorLineCap) return end();
    return out;
}

} // namespace qarn::monitor
