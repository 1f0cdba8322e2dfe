// Public-key pinning of remote-desktop servers: the first connection to a
// host and port stores the SHA-256 fingerprint of the key the server
// presented; later connections must present the same key unless the open
// asks to accept a new one.
#pragma once

#include "error/result.hpp"
#include "known_hosts/known_hosts.hpp"
#include "runtime/guarded.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::rdp {

enum class PinOutcome { Known, Trusted, Replaced };
enum class AcceptNew { No, Yes };

// 32 upper-case hex pairs of the SHA-256 digest joined by ":" (95 characters).
std::string hex_fingerprint(std::string_view bytes);

// The content of the certificate's subjectPublicKey BIT STRING (for RSA the
// DER of RSAPublicKey), from one PEM certificate. A certificate that does
// not decode: a text error (the caller wraps it in "rdp.tls"); a key with
// unused bits: "rdp.noPublicKey".
Result<std::string> subject_public_key(std::string_view pem);

// "host:port" as the connection holds the host (not lower-cased).
std::string pin_target(std::string_view host, std::uint16_t port);

// Decides under the store's lock, file write included, so two opens of one
// server are decided one after the other. A poisoned lock: the text
// "rdp trust lock poisoned". A changed key without acceptance:
// "rdp.certChanged" {target, expected, got}. A failed write: the store's
// error (the entry then stands in memory only). Blocks on the file write.
Result<PinOutcome> check_certificate(Guarded<KnownHosts>& store, std::string_view host, std::uint16_t port,
                                     const std::string& fingerprint, AcceptNew accept);

} // namespace qarn::rdp
