// Ceilings on the key-derivation costs that a key file states for itself.
// A file the user picks may ask for any cost; decoding refuses one above
// these before anything is derived. A key is imported on the GUI thread
// with the vault lock held, so each ceiling is what takes about a second
// on the development machine (bench/kdf_ceiling_bench prints the time of
// each at its ceiling); a hostile key can then neither freeze the window
// nor make the derivation allocate gigabytes. Each ceiling lies well above
// what the tools write by default. The refusals are plain text errors that say which
// cost was refused; callers put them under their own key ("key.invalid").
#pragma once

#include "error/result.hpp"
#include "keys/argon2_layer.hpp"

#include <cstdint>
#include <string_view>

namespace qarn::keys::limits {

// ssh-keygen writes 16 rounds, hardening advice says 100; a round takes
// about 10 ms.
inline constexpr std::uint32_t kMaxBcryptRounds = 100;
// puttygen writes 8 MiB, one lane, and as many passes as fit in 100 ms on
// the machine that wrote the key (often 20 or more). The time is bounded
// by memory times passes, so that product is capped: 512 MiB over one
// pass, or 8 MiB over 64. Lanes may run side by side, but not on a busy
// machine: they do not raise the cap.
inline constexpr std::uint32_t kMaxArgon2MemoryKib = 1u << 19;
inline constexpr std::uint32_t kMaxArgon2Lanes = 8;
inline constexpr std::uint64_t kMaxArgon2Work = std::uint64_t{1} << 19;
// OpenSSL writes 2048 PBKDF2 iterations and scrypt N=16384, r=8, p=1 (N*r*p
// 2^17); OpenSSL itself caps scrypt's memory at 32 MiB.
inline constexpr std::uint64_t kMaxPbkdf2Iterations = 2'000'000;
inline constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 21;

struct Ceilings {
    std::uint32_t bcrypt_rounds, argon2_memory_kib, argon2_lanes;
    std::uint64_t argon2_work, pbkdf2_iterations, scrypt_work;
};
inline constexpr Ceilings kCeilings{kMaxBcryptRounds, kMaxArgon2MemoryKib,  kMaxArgon2Lanes,
                                    kMaxArgon2Work,   kMaxPbkdf2Iterations, kMaxScryptWork};

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// The key fuzz targets derive keys for their inputs: tiny ceilings keep
// every input fast, so an input that is slow shows a cost these checks
// missed. A target lowers them once, before its first input; the test
// suites of the same (sanitized) build keep the real ones.
inline constexpr Ceilings kFuzzCeilings{2, 64, 2, 256, 1000, 1u << 10};
void use_fuzz_ceilings();
#endif

// "<what>: ..." errors naming the refused cost and its ceiling.
Result<void> check_bcrypt(std::string_view what, std::uint64_t rounds);
Result<void> check_argon2(std::string_view what, const argon2::Params& params);
Result<void> check_pbkdf2(std::string_view what, std::uint64_t iterations);
Result<void> check_scrypt(std::string_view what, std::uint64_t n, std::uint64_t r, std::uint64_t p);

} // namespace qarn::keys::limits
