// Unlocking "vault.bin" at the start-up costs (65,536 KiB, 3 passes,
// 1 lane) against the argon2 command-line tool with the same costs, in the
// same run. Prints the median ratio of alternating pairs; the goal is at
// most 1.1.
//
//   build/bench/vault_unlock_bench [--benchmark_min_time=...]
#include "argon2_tool.hpp"
#include "vault/manager.hpp"

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qarn::vault;

const char* kPassword = "correct horse battery staple";

struct BenchVault {
    std::filesystem::path dir;
    std::filesystem::path path;
    BenchVault() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qarn-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        path = dir / "vault.bin";
        auto m = VaultManager::with_kdf(path, std::string("no key store"), KdfParams::startup());
        if (!m.create(kPassword, Remember::No).ok()) std::abort();
        for (int i = 0; i < 50; ++i)
            if (!m.unlocked().value()->set(qarn::Uuid::v4(), qarn::Secret(std::string_view("a saved password"))).ok())
                std::abort();
    }
    ~BenchVault() { std::filesystem::remove_all(dir); }
};

BenchVault& bench_vault() {
    static BenchVault v;
    return v;
}

void BM_VaultUnlock(benchmark::State& state) {
    auto& v = bench_vault();
    for (auto _ : state) {
        auto m = VaultManager::with_kdf(v.path, std::string("no key store"), KdfParams::startup());
        if (!m.unlock(kPassword, Remember::No).ok()) state.SkipWithError("unlock failed");
        benchmark::DoNotOptimize(m.status());
    }
}

// One run of `argon2 <salt> -id -t 3 -k 65536 -p 1 -l 32 -r` with the
// password on its standard input.
bool run_argon2_cli() { return qarn::bench::run_argon2_tool(kPassword, "0123456789abcdef", 3, 65536); }

void BM_Argon2Cli(benchmark::State& state) {
    for (auto _ : state)
        if (!run_argon2_cli()) state.SkipWithError("argon2 tool failed (is it installed?)");
}

BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Argon2Cli)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Alternates the two, so that a change of machine load hits both alike,
// and returns the median of the per-pair ratios.
double paired_ratio(int pairs) {
    auto& v = bench_vault();
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = VaultManager::with_kdf(v.path, std::string("no key store"), KdfParams::startup());
        if (!m.unlock(kPassword, Remember::No).ok()) return 0;
        auto t1 = std::chrono::steady_clock::now();
        if (!run_argon2_cli()) return 0;
        auto t2 = std::chrono::steady_clock::now();
        ratios.push_back(std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t2 - t1));
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double ratio = paired_ratio(9);
    if (ratio > 0)
        std::printf("unlock / argon2 tool, median of 9 alternating pairs: %.3f (goal <= 1.1)\n", ratio);
    else
        std::printf("the paired run failed\n");
    benchmark::Shutdown();
    return 0;
}
