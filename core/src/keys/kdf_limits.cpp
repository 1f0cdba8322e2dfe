/*
 * Compares the costs a key states with the ceilings in force and turns an excess into an error
 * that names both. The checks read their limits through in_force, which yields the normal table
 * unless a fuzz build has switched it. Only upper bounds are tested: a cost equal to its ceiling
 * passes, and so does zero.
 */
#include "keys/kdf_limits.hpp"

#include <atomic>
#include <string>

namespace qarn::keys::limits {
namespace {

AnyError refused(std::string_view what, std::string_view cost, std::uint64_t value, std::uint64_t ceiling) {
    return AnyError::text(std::string(what) + ": the key asks for " + std::to_string(value) + " " + std::string(cost) +
                          "; at most " + std::to_string(ceiling) + " are accepted");
}

// One pointer to a whole table, so a switch replaces all ceilings at once. Relaxed loads are
// enough because the tables are compile-time constants.
std::atomic<const Ceilings*> g_in_force{&kCeilings};

const Ceilings& in_force() { return *g_in_force.load(std::memory_order_relaxed); }

} // namespace

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
void use_fuzz_ceilings() { g_in_force.store(&kFuzzCeilings); }
#endif

Result<void> check_bcrypt(std::string_view what, std::uint64_t rounds) {
    const Ceilings& c = in_force();
    if (rounds > c.bcrypt_rounds) return refused(what, "bcrypt rounds", rounds, c.bcrypt_rounds);
    return ok();
}

Result<void> check_argon2(std::string_view what, const argon2::Params& params) {
    const Ceilings& c = in_force();
    if (params.memory_kib > c.argon2_memory_kib)
        return refused(what, "KiB of Argon2 memory", params.memory_kib, c.argon2_memory_kib);
    if (params.lanes > c.argon2_lanes) return refused(what, "Argon2 lanes", params.lanes, c.argon2_lanes);
    // Widened before multiplying, so two 32-bit factors cannot overflow. 8192 KiB over 64 passes
    // is 524288, just accepted under the normal ceiling; 65 passes give 532480 and are refused.
    const std::uint64_t work = std::uint64_t{params.memory_kib} * params.passes;
    if (work > c.argon2_work)
        return refused(what, "KiB-passes of Argon2 work (" + std::to_string(params.passes) + " passes)", work,
                       c.argon2_work);
    return ok();
}

Result<void> check_pbkdf2(std::string_view what, std::uint64_t iterations) {
    const std::uint64_t most = in_force().pbkdf2_iterations;
    if (iterations > most) return refused(what, "PBKDF2 iterations", iterations, most);
    return ok();
}

Result<void> check_scrypt(std::string_view what, std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // N*r*p bounds scrypt's time; each factor is checked first so the
    // product cannot overflow.
    const std::uint64_t limit = in_force().scrypt_work;
    // The order matters: n * r * p is formed only once n * r is known to be within the limit. With
    // a limit of 2^21 no product exceeds 2^42.
    const bool within = n <= limit && r <= limit && p <= limit && n * r <= limit && n * r * p <= limit;
    if (!within)
        return AnyError::text(std::string(what) + ": the key asks for scrypt N=" + std::to_string(n) +
                              ", r=" + std::to_string(r) + ", p=" + std::to_string(p) +
                              "; at most N*r*p = " + std::to_string(limit) + " is accepted");
    return ok();
}

} // namespace qarn::keys::limits
