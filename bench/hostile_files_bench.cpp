// Hostile inputs that used to freeze the window or exhaust memory: the
// MobaXterm reader on 16 MiB exports of the shortest sessions and of empty
// entries (refused by the preview ceiling), the largest previews the ceiling
// lets through (flat, and under the deepest folder path allowed), building
// the tree of the deep one, and the JSON reader on an object of 100,000
// members. Each export is read from a file in a child process; its counters
// give the time of the read, whether it was refused, the number of items,
// the preview's JSON size and the child's peak resident size (aims: 0.5 s
// and 64 MiB for each).
//
//   build/bench/hostile_files_bench [--benchmark_min_time=...]
#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

namespace {

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(const char* field) {
    double kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
        std::fclose(f);
    }
    return kib / 1024.0;
}

// `sessions` of the shortest SSH sessions (or as many as fill 16 MiB),
// under one folder path of `depth` pieces of 200 characters.
std::string export_text(std::size_t depth, std::size_t sessions) {
    std::string text = "[Bookmarks]\nSubRep=";
    for (std::size_t i = 0; i < depth; ++i)
        text += (i ? "\\" : "") + std::string(200, 'p');
    text += "\n";
    for (std::size_t i = 0; i < sessions && text.size() < (16u << 20) - 64; ++i)
        text += std::to_string(i) + "=#1#0%h\n";
    return text;
}

// 16 MiB of the shortest lines that still make an entry each: "=##".
std::string empty_entries() {
    std::string text = "[Bookmarks]\n";
    while (text.size() < (16u << 20) - 4)
        text += "=##\n";
    return text;
}

// Reads the export as the import dialog does (from a file) in a child
// process, so that each case's peak resident size is its own and not the
// largest of the cases run before it.
void read_in_child(benchmark::State& state, std::string text) {
    char dir_template[] = "/tmp/qarn-hostile-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return state.SkipWithError("mkdtemp");
    const std::string path = std::string(dir) + "/export.mxtsessions";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string().swap(text); // the child starts without the export in memory
    struct Outcome {
        double ms;
        double start_rss_mib;
        double read_peak_mib;
        double items;
        double json_mib;
        bool refused;
    } outcome{};
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            Outcome o{};
            o.start_rss_mib = status_mib("VmRSS");
            const auto start = std::chrono::steady_clock::now();
            auto p = qarn::mobaxterm::read_file(path);
            o.read_peak_mib = status_mib("VmHWM");
            o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            o.refused = !p.ok();
            o.items = p.ok() ? static_cast<double>(p->items.size()) : 0;
            o.json_mib =
                p.ok() ? static_cast<double>(qarn::json::dump_compact(qarn::import_preview_json(*p)).size()) / (1 << 20)
                       : 0;
            (void)!write(fds[1], &o, sizeof o);
            _exit(0);
        }
        rusage usage{};
        int status = 0;
        wait4(child, &status, 0, &usage);
        if (read(fds[0], &outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome))
            state.SkipWithError("the child gave no result");
        state.counters["with_json_peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    close(fds[0]);
    close(fds[1]);
    std::remove(path.c_str());
    rmdir(dir);
    state.counters["start_rss_MiB"] = outcome.start_rss_mib;
    state.counters["read_peak_MiB"] = outcome.read_peak_mib;
    state.counters["read_ms"] = outcome.ms;
    state.counters["refused"] = outcome.refused ? 1 : 0;
    state.counters["items"] = outcome.items;
    state.counters["json_MiB"] = outcome.json_mib;
}

void preview(benchmark::State& state) {
    read_in_child(state,
                  export_text(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(preview)
    ->Args({0, 1u << 30})  // 16 MiB of sessions: refused
    ->Args({64, 1u << 30}) // 16 MiB of sessions under the deepest path: refused
    ->Args({0, 110000})    // about the most a flat preview may hold
    ->Args({64, 1250})     // about the most under the deepest path
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void preview_of_empty_entries(benchmark::State& state) { read_in_child(state, empty_entries()); }
BENCHMARK(preview_of_empty_entries)->Unit(benchmark::kMillisecond)->Iterations(1);

void build_tree(benchmark::State& state) {
    auto p = qarn::mobaxterm::parse(export_text(64, 1250));
    for (auto _ : state)
        benchmark::DoNotOptimize(qarn::build_tree(p->items, "Imported").folders.size());
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(build_tree)->Unit(benchmark::kMillisecond)->Iterations(1);

void json_members(benchmark::State& state) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"last\":0}";
    for (auto _ : state)
        benchmark::DoNotOptimize(qarn::json::parse(text).ok());
}
BENCHMARK(json_members)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
