/*
 * Derives key bytes from a passphrase and salt by repeating a Blowfish-based hash. bcrypt_pbkdf
 * digests the passphrase once, then for each block digests the salt with a counter, runs
 * bcrypt_hash for every round and XORs the results together. bcrypt_hash keys a fresh State
 * through expand and encrypts a fixed text with it. Existing OpenSSH keys open only if the output
 * matches byte for byte, so word order, counter layout and output spread must stay as they are.
 */
#include "keys/bcrypt_pbkdf.hpp"

#include "keys/sodium_layer.hpp"

#include <array>
#include <cstring>
#include <memory>

namespace qarn::keys {

namespace {

constexpr std::size_t kHashBytes = 32;

// A Blowfish state that is wiped when it goes away: it is keyed by the
// passphrase digest.
struct State : BlowfishState {
    State() : BlowfishState(kBlowfishInit) {}
    ~State() { sodium::wipe(static_cast<BlowfishState*>(this), sizeof(BlowfishState)); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::uint32_t f(std::uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    }

    // Sixteen Feistel rounds, two per pass, so the halves never need swapping inside the loop; the
    // crossed assignment at the end stands for the final swap.
    void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
        std::uint32_t l = xl ^ p[0];
        std::uint32_t r = xr;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        xl = r ^ p[17];
        xr = l;
    }

    // Refills the subkeys and S-boxes by chained encryption; when data is
    // given its words are mixed into each block first (the salted variant).
    void refill(Bytes data) {
        // The position and both halves carry on from pair to pair: each result is the input of the
        // next encryption, and the data runs on from the subkeys into the S-boxes.
        std::size_t j = 0;
        std::uint32_t l = 0;
        std::uint32_t r = 0;
        auto next = [&](std::uint32_t* a, std::uint32_t* b) {
            if (!data.empty()) {
                l ^= stream_word(data, j);
                r ^= stream_word(data, j);
            }
            encipher(l, r);
            *a = l;
            *b = r;
        };
        for (int i = 0; i < 18; i += 2)
            next(&p[i], &p[i + 1]);
        for (auto& box : s)
            for (int k = 0; k < 256; k += 2)
                next(&box[k], &box[k + 1]);
    }

    // With empty data this is the plain key schedule. The key must not be empty, because
    // stream_word takes its position modulo the size.
    void expand(Bytes data, Bytes key) {
        std::size_t j = 0;
        // A 64-byte digest holds 16 words, so the last two of the 18 subkeys take its first two
        // words again.
        for (auto& sub : p)
            sub ^= stream_word(key, j);
        refill(data);
    }

    // Big-endian words read from bytes taken cyclically.
    static std::uint32_t stream_word(Bytes data, std::size_t& j) {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w = (w << 8) | data[j];
            j = (j + 1) % data.size();
        }
        return w;
    }
};

// The inner hash: 64 rounds of expensive key schedule, then 64 encryptions
// of a fixed 32-byte text; output words little-endian.
void bcrypt_hash(Bytes sha2pass, Bytes sha2salt, std::uint8_t out[kHashBytes]) {
    // The state is over 4 KB, so it lives on the heap; its destructor wipes it before the memory
    // is released.
    auto state = std::make_unique<State>();
    state->expand(sha2salt, sha2pass);
    for (int round = 0; round < 64; ++round) {
        // Salt first, then passphrase: the other order gives a different hash.
        state->expand({}, sha2salt);
        state->expand({}, sha2pass);
    }
    static const char kText[] = "OxychromaticBlowfishSwatDynamite";
    std::array<std::uint32_t, 8> cdata{};
    std::size_t j = 0;
    for (auto& w : cdata)
        w = State::stream_word(bytes_of(std::string_view(kText, kHashBytes)), j);
    for (int round = 0; round < 64; ++round)
        for (std::size_t i = 0; i < cdata.size(); i += 2)
            state->encipher(cdata[i], cdata[i + 1]);
    // Words were read big-endian but leave little-endian: 0x01020304 is written as 04 03 02 01.
    for (std::size_t i = 0; i < cdata.size(); ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<std::uint8_t>(cdata[i] >> (8 * b));
    sodium::wipe(cdata.data(), sizeof cdata);
}

} // namespace

Result<Secret> bcrypt_pbkdf(Bytes passphrase, Bytes salt, std::uint32_t rounds, std::size_t out_len) {
    if (passphrase.empty()) return AnyError::text("bcrypt_pbkdf: empty passphrase");
    if (salt.empty() || salt.size() > (1u << 20)) return AnyError::text("bcrypt_pbkdf: bad salt length");
    if (rounds < 1) return AnyError::text("bcrypt_pbkdf: zero rounds");
    if (out_len == 0 || out_len > kHashBytes * kHashBytes) return AnyError::text("bcrypt_pbkdf: bad key length");

    // Output bytes are spread across the blocks (stride) so that every
    // block must be computed to get any run of the key.
    const std::size_t stride = (out_len + kHashBytes - 1) / kHashBytes;
    // For 48 bytes, stride is 2 and amount 24: block 1 fills positions 0, 2, ... 46 and block 2
    // fills 1, 3, ... 47. The length limit keeps amount within the 32 bytes of a block.
    const std::size_t amount = (out_len + stride - 1) / stride;
    Secret key(out_len);
    Secret sha2pass = sodium::sha512(passphrase);
    Secret count_salt(salt.data(), salt.size());
    count_salt.resize(salt.size() + 4);
    std::uint8_t tmp[kHashBytes];
    std::uint8_t acc[kHashBytes];
    std::size_t remaining = out_len;
    for (std::uint32_t count = 1; remaining > 0; ++count) {
        // The counter follows the salt big-endian and starts at 1, so the first block ends in 00
        // 00 00 01.
        for (int b = 0; b < 4; ++b)
            count_salt.data()[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
        Secret sha2salt = sodium::sha512(bytes_of(count_salt));
        bcrypt_hash(bytes_of(sha2pass), bytes_of(sha2salt), tmp);
        std::memcpy(acc, tmp, sizeof acc);
        for (std::uint32_t r = 1; r < rounds; ++r) {
            // Later rounds digest the previous round's output in place of the salt, which makes
            // the rounds sequential.
            sha2salt = sodium::sha512({tmp, sizeof tmp});
            bcrypt_hash(bytes_of(sha2pass), bytes_of(sha2salt), tmp);
            for (std::size_t i = 0; i < sizeof acc; ++i)
                acc[i] ^= tmp[i];
        }
        const std::size_t take = std::min(amount, remaining);
        std::size_t i = 0;
        for (; i < take; ++i) {
            const std::size_t dest = i * stride + (count - 1);
            // A later block can run past the end before it has placed its share. For 97 bytes
            // (stride 4, amount 25) block 2 would put its last byte at 97, so it stops after 24;
            // remaining drops by what was really written.
            if (dest >= out_len) break;
            key.data()[dest] = acc[i];
        }
        remaining -= i;
    }
    sodium::wipe(tmp, sizeof tmp);
    sodium::wipe(acc, sizeof acc);
    return key;
}

} // namespace qarn::keys
