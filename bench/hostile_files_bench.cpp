// Hostile inputs that used to freeze the window or exhaust memory: the
// MobaXterm reader on a 16 MiB export of the shortest sessions (refused by
// the preview ceiling), the largest previews the ceiling lets through (flat,
// and under the deepest folder path allowed), building the tree of the
// deep one, and the JSON reader on an object of 100,000 members. Counters
// give the number of items, the preview's JSON size and the peak resident
// size of the process.
//
//   build/bench/hostile_files_bench [--benchmark_min_time=...]
#include "import/import.hpp"
#include "import/mobaxterm.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <string>

namespace {

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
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

void preview(benchmark::State& state) {
    const std::string text =
        export_text(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::size_t items = 0, json_bytes = 0;
    for (auto _ : state) {
        auto p = qarn::mobaxterm::parse(text);
        items = p.ok() ? p->items.size() : 0;
        json_bytes = p.ok() ? qarn::json::dump_compact(qarn::import_preview_json(*p)).size() : 0;
        benchmark::DoNotOptimize(json_bytes);
    }
    state.counters["items"] = static_cast<double>(items);
    state.counters["json_MiB"] = static_cast<double>(json_bytes) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(preview)
    ->Args({0, 1u << 30}) // 16 MiB of sessions: refused
    ->Args({0, 110000})   // about the most a flat preview may hold
    ->Args({64, 1250})    // about the most under the deepest path
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
