// The client configuration shared by every hop of one terminal.
#pragma once

#include "error/result.hpp"

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>

namespace qarn::ssh {

// Preference lists, most preferred first, as libssh 0.10 names them.
// Left out because libssh 0.10 lacks them: the key exchanges
// "mlkem768x25519-sha256", "diffie-hellman-group17-sha512" and
// "diffie-hellman-group15-sha512". The markers "ext-info-c" and
// "kex-strict-c-v00@openssh.com" are appended by libssh itself; the
// server-side markers are never sent by a client.
inline constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
inline constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
inline constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
inline constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
inline constexpr const char* kCompression = "none,zlib,zlib@openssh.com";

inline constexpr std::uint64_t kRekeyBytes = 1ull << 30;
inline constexpr std::uint32_t kRekeySeconds = 3600;

// Applies the algorithm lists and re-key limits to a new session.
Result<void> apply_client_config(ssh_session s);

} // namespace qarn::ssh
