// libFuzzer target for the host monitor's reader: the output of the remote
// sampling script fed in pieces (split points from the input) must give the
// same samples as the same bytes fed at once when every byte is ASCII (a
// piece is decoded on its own, so a split inside a UTF-8 sequence may
// differ), and no sample may carry more than its caps allow.
#include "monitor/monitor.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qarn::monitor::Clock;
using qarn::monitor::MonitorReader;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::vector<std::string> feed(std::string_view bytes, const std::vector<std::size_t>& cuts, Clock::duration step) {
    MonitorReader reader;
    std::vector<std::string> out;
    Clock::time_point now{};
    std::size_t at = 0;
    auto take = [&](std::string_view piece) {
        for (auto& sample : reader.feed(piece, now)) {
            out.push_back(sample.stats ? sample.stats->to_json() : "end");
            if (sample.stats && sample.stats->disks.size() > qarn::monitor::kMonitorBlockCap) fail("more disks than bytes");
        }
        now += step;
    };
    for (std::size_t cut : cuts) {
        if (cut <= at || cut >= bytes.size()) continue;
        take(bytes.substr(at, cut - at));
        at = cut;
    }
    take(bytes.substr(at));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t stride = data[0] % 32 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, at = 0; i < bytes.size(); ++i) {
        at += static_cast<unsigned char>(bytes[i]) % stride + 1;
        if (at >= bytes.size()) break;
        cuts.push_back(at);
    }
    // The same time for every piece, so the rates cannot differ.
    const auto whole = feed(bytes, {}, {});
    const auto pieces = feed(bytes, cuts, {});
    bool ascii = true;
    for (unsigned char c : bytes) ascii = ascii && c < 0x80;
    if (ascii && whole != pieces) fail("whole and pieces give different samples");
    // With time passing between pieces, the rates are worked out too.
    (void)feed(bytes, cuts, std::chrono::milliseconds(data[0] * 10));
    return 0;
}
