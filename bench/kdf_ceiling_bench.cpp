// What the dearest key file inside the key-derivation ceilings costs on this
// machine: one derivation at each ceiling (Argon2 in two shapes of the same
// work, bcrypt_pbkdf, PBKDF2 and scrypt), each against the aim of about one
// second that an import on the GUI thread may take; Argon2 also against the
// argon2 command-line tool with the same costs, in the same run.
//
//   build/bench/kdf_ceiling_bench
#include "argon2_tool.hpp"
#include "keys/argon2_layer.hpp"
#include "keys/bcrypt_pbkdf.hpp"
#include "keys/kdf_limits.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qarn::keys;
using Seconds = std::chrono::duration<double>;

constexpr double kAimSeconds = 1.0;
const std::string kPass = "correct horse battery staple";
const std::string kSalt = "0123456789abcdef";

qarn::keys::Bytes bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The median time of `runs` calls; a negative time when one failed.
double median_seconds(int runs, const std::function<bool()>& once) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!once()) return -1;
        times.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const char* what, double seconds) {
    if (seconds < 0)
        std::printf("%-44s failed\n", what);
    else
        std::printf("%-44s %7.3f s   / aim %.1f s = %.2f\n", what, seconds, kAimSeconds, seconds / kAimSeconds);
}

void argon2_at(std::uint32_t memory_kib, std::uint32_t passes) {
    const argon2::Params p{argon2::Flavor::Argon2id, memory_kib, passes, 1};
    if (!limits::check_argon2("bench", p).ok()) {
        std::printf("Argon2id %u KiB x %u passes is outside the ceilings\n", memory_kib, passes);
        return;
    }
    const double ours = median_seconds(3, [&] { return argon2::derive(p, bytes(kPass), bytes(kSalt), 32).ok(); });
    const double tool =
        median_seconds(3, [&] { return qarn::bench::run_argon2_tool(kPass, kSalt, passes, memory_kib); });
    const std::string what = "Argon2id " + std::to_string(memory_kib / 1024) + " MiB x " + std::to_string(passes) +
                             " passes, 1 lane";
    report(what.c_str(), ours);
    if (ours > 0 && tool > 0) std::printf("%-44s %7.3f s   ours / tool = %.2f\n", "  the argon2 tool, same costs", tool,
                                          ours / tool);
}

} // namespace

int main() {
    // The whole work in one pass, and puttygen's 8 MiB with as many passes.
    const auto work = limits::kMaxArgon2Work;
    const auto memory = static_cast<std::uint32_t>(std::min<std::uint64_t>(limits::kMaxArgon2MemoryKib, work));
    argon2_at(memory, static_cast<std::uint32_t>(work / memory));
    argon2_at(8192, static_cast<std::uint32_t>(work / 8192));

    const auto rounds = limits::kMaxBcryptRounds;
    report(("bcrypt_pbkdf " + std::to_string(rounds) + " rounds").c_str(), median_seconds(3, [&] {
               return bcrypt_pbkdf(bytes(kPass), bytes(kSalt), rounds, 48).ok();
           }));

    const auto iterations = limits::kMaxPbkdf2Iterations;
    report(("PBKDF2-HMAC-SHA256 " + std::to_string(iterations) + " iterations").c_str(), median_seconds(3, [&] {
               unsigned char out[32];
               return PKCS5_PBKDF2_HMAC(kPass.data(), static_cast<int>(kPass.size()),
                                        reinterpret_cast<const unsigned char*>(kSalt.data()),
                                        static_cast<int>(kSalt.size()), static_cast<int>(iterations), EVP_sha256(),
                                        sizeof out, out) == 1;
           }));

    // OpenSSL's own 32 MiB memory cap allows N*r up to 2^18; the rest of the
    // work ceiling goes into p.
    const std::uint64_t n = 1 << 14, r = 8, p = limits::kMaxScryptWork / (n * r);
    report(("scrypt N=" + std::to_string(n) + " r=8 p=" + std::to_string(p)).c_str(), median_seconds(3, [&] {
               unsigned char out[32];
               return EVP_PBE_scrypt(kPass.data(), kPass.size(), reinterpret_cast<const unsigned char*>(kSalt.data()),
                                     kSalt.size(), n, r, p, 0, out, sizeof out) == 1;
           }));
    return 0;
}
