// The one place that turns FreeRDP's and WinPR's ways of reporting into
// ours: its error codes become text causes under our message keys, and its
// WLog output goes to the diagnostic log instead of standard output.
#pragma once

#include "error/error.hpp"

#include <cstdint>
#include <string>

namespace qarn::rdp {

// Routes WLog (every FreeRDP and WinPR logger) to the diagnostic log,
// module "qarn_core::rdp", warnings and errors only. Once per process,
// before the first FreeRDP call; any thread.
void route_library_log();

// The first error FreeRDP or WinPR logged on the calling thread since the
// previous call (empty when none); cleared.
std::string take_library_complaint();

// Whether, since the previous call on the calling thread, the server
// refused TLS and CredSSP in its answer to the connection request
// (RDP_NEG_FAILURE with SSL_NOT_ALLOWED_BY_SERVER: it offers standard RDP
// security only). FreeRDP 2 keeps that code to itself and only logs it.
// Cleared.
bool take_standard_security_only();

// The library's text of an error code: its description and its name in
// brackets, for example "[ERRCONNECT_CONNECT_TRANSPORT_FAILED] ...".
AnyError library_error(std::uint32_t code);
// `key` without parameters, caused by the library's text of `code`.
UserError rdp_error(const char* key, std::uint32_t code);

} // namespace qarn::rdp
