/*
 * Formats a hop's names afresh on each call, port in decimal.
 */
#include "ssh/hop.hpp"

namespace qarn::ssh {

std::string SshHop::label() const { return user + "@" + host + ":" + std::to_string(port); }
std::string SshHop::target() const { return host + ":" + std::to_string(port); }

} // namespace qarn::ssh
