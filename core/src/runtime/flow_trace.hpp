// Temporary: wall-clock stamps of Ctrl+C and the flood's end mark on their way (QARN_FLOW_TRACE=<file>).
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qarn::runtime {
inline const char* flow_trace_path() {
    static const char* path = std::getenv("QARN_FLOW_TRACE");
    return path;
}
inline long long wall_ms_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Logs `what` with the wall time when `data` holds Ctrl+C (key) or the end mark.
inline void flow_stamp(const char* what, std::string_view data) {
    const char* path = flow_trace_path();
    if (!path) return;
    bool key = data.find('\x03') != std::string_view::npos;
    const char* kind = key ? "key" : nullptr;
    for (auto at = data.find("FLOOD-END-"); !kind && at != std::string_view::npos; at = data.find("FLOOD-END-", at + 1)) {
        auto i = at + 10;
        while (i < data.size() && data[i] >= 'a' && data[i] <= 'z') ++i;
        if (i < data.size() && data[i] == '$') kind = "typed";
        if (i + 1 < data.size() && data[i] >= '0' && data[i] <= '9' && data[i + 1] == 'X') kind = "mark";
    }
    if (!kind) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "stamp %s %s wall_us=%lld\n", what, kind, wall_ms_now());
        std::fclose(f);
    }
}
} // namespace qarn::runtime
