#include "keys/kdf_limits.hpp"

#include <string>

namespace qarn::keys::limits {
namespace {

AnyError refused(std::string_view what, std::string_view cost, std::uint64_t value, std::uint64_t ceiling) {
    return AnyError::text(std::string(what) + ": the key asks for " + std::to_string(value) + " " + std::string(cost) +
                          "; at most " + std::to_string(ceiling) + " are accepted");
}

} // namespace

Result<void> check_bcrypt(std::string_view what, std::uint64_t rounds) {
    if (rounds > kMaxBcryptRounds) return refused(what, "bcrypt rounds", rounds, kMaxBcryptRounds);
    return ok();
}

Result<void> check_argon2(std::string_view what, const argon2::Params& params) {
    if (params.memory_kib > kMaxArgon2MemoryKib)
        return refused(what, "KiB of Argon2 memory", params.memory_kib, kMaxArgon2MemoryKib);
    if (params.lanes > kMaxArgon2Lanes) return refused(what, "Argon2 lanes", params.lanes, kMaxArgon2Lanes);
    const std::uint64_t work = std::uint64_t{params.memory_kib} * params.passes;
    if (work > kMaxArgon2Work)
        return refused(what, "KiB-passes of Argon2 work (" + std::to_string(params.passes) + " passes)", work,
                       kMaxArgon2Work);
    return ok();
}

Result<void> check_pbkdf2(std::string_view what, std::uint64_t iterations) {
    if (iterations > kMaxPbkdf2Iterations) return refused(what, "PBKDF2 iterations", iterations, kMaxPbkdf2Iterations);
    return ok();
}

Result<void> check_scrypt(std::string_view what, std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // N*r*p bounds scrypt's time; each factor is checked first so the
    // product cannot overflow.
    const std::uint64_t limit = kMaxScryptWork;
    const bool within = n <= limit && r <= limit && p <= limit && n * r <= limit && n * r * p <= limit;
    if (!within)
        return AnyError::text(std::string(what) + ": the key asks for scrypt N=" + std::to_string(n) +
                              ", r=" + std::to_string(r) + ", p=" + std::to_string(p) +
                              "; at most N*r*p = " + std::to_string(limit) + " is accepted");
    return ok();
}

} // namespace qarn::keys::limits
