// The name a remote desktop's server goes by on the wire: the TLS server
// name (SNI) of the handshake and the host part of the NLA service name
// ("TERMSRV/<host>"). Pure; any thread.
#pragma once

#include "error/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qarn::rdp {

// Whether the text is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

// The TLS server name of `host`: nothing for an address literal (TLS names
// no addresses), the host itself for a DNS host name (labels of letters,
// digits, '-' and '_', 1 to 63 bytes each, 253 in all, an optional final
// dot). Any other text: "rdp.tls" caused by why it cannot be one.
Result<std::optional<std::string>> tls_server_name(std::string_view host);

} // namespace qarn::rdp
