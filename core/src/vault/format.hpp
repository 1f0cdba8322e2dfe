// Every constant of the vault container, in one place.
//
// Layout (integers little-endian):
//   0   8   magic ("QARNVLT2" vault file, "QARNBAK1" backup)
//   8   16  Argon2id salt
//   24  4   m_cost (KiB)
//   28  4   t_cost (passes)
//   32  4   p_cost (lanes)
//   36  24  wrap nonce (XChaCha20-Poly1305)
//   60  48  wrapped data key (32 bytes ciphertext + 16 bytes tag)
//   108 24  body nonce
//   132 ..  body ciphertext + 16 bytes tag, to the end of the file
// The key wrap authenticates bytes 8..59; the body authenticates 0..107.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn::vault::format {

inline constexpr std::string_view kVaultMagic = "QARNVLT2";
inline constexpr std::string_view kBackupMagic = "QARNBAK1";

inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kWrappedSize = kKeySize + kTagSize;

inline constexpr std::size_t kSaltOffset = 8;
inline constexpr std::size_t kMCostOffset = 24;
inline constexpr std::size_t kTCostOffset = 28;
inline constexpr std::size_t kPCostOffset = 32;
inline constexpr std::size_t kWrapNonceOffset = 36;
inline constexpr std::size_t kWrappedOffset = 60;
inline constexpr std::size_t kHeaderSize = 108;
inline constexpr std::size_t kBodyNonceOffset = 108;
inline constexpr std::size_t kBodyOffset = 132;

// Associated data of the key wrap: salt, costs and wrap nonce (bytes 8..59).
inline constexpr std::size_t kWrapAadOffset = kSaltOffset;
inline constexpr std::size_t kWrapAadSize = kWrappedOffset - kSaltOffset; // 52

// A backup file larger than this is refused before it is read.
inline constexpr std::size_t kMaxBackupBytes = std::size_t{256} << 20;

// Cost ranges a reader accepts, inclusive.
inline constexpr std::uint32_t kMinMCost = 8;
inline constexpr std::uint32_t kMaxMCost = 1u << 20; // 1 GiB in KiB
inline constexpr std::uint32_t kMinTCost = 1;
inline constexpr std::uint32_t kMaxTCost = 10;
inline constexpr std::uint32_t kMinPCost = 1;
inline constexpr std::uint32_t kMaxPCost = 8;

// The costs that start-up gives the manager for new envelopes.
inline constexpr std::uint32_t kDefaultMCost = 65536;
inline constexpr std::uint32_t kDefaultTCost = 3;
inline constexpr std::uint32_t kDefaultPCost = 1;

static_assert(kWrappedOffset + kWrappedSize == kHeaderSize);
static_assert(kBodyNonceOffset + kNonceSize == kBodyOffset);
static_assert(kWrapAadSize == 52);

} // namespace qarn::vault::format
