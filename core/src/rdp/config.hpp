// The FreeRDP settings of one connection attempt. Everything not taken from
// the parameters is fixed here, so every open behaves the same whatever the
// user's FreeRDP configuration holds.
#pragma once

#include "error/result.hpp"
#include "rdp/params.hpp"

#include <filesystem>

struct rdp_settings; // FreeRDP's rdpSettings

namespace qarn::rdp {

// What the process's FreeRDP instances use as their configuration folder:
// a private temporary folder, so nothing is read from or created under the
// user's FreeRDP folder. Created once (0700); any thread.
Result<std::filesystem::path> private_config_path();

// Fills the settings from the parameters: TLS and NLA on, standard RDP
// security off, the size, the credentials (the password is copied into
// FreeRDP's settings; wipe_password() takes it out again), the client
// identity (FreeRDP's client build number), performance flags 0x86,
// auto-logon when the password is not empty, an empty time zone, RDP 6.1 bulk
// compression, colour depth 32, no auto-reconnect, no multitransport, no
// graphics pipeline, external certificate management. The server host and
// port are set by the caller (it hands FreeRDP an already connected socket).
// False when FreeRDP refuses a value.
bool connector_config(rdp_settings* settings, const RdpParams& params, const std::filesystem::path& config_path);

// Overwrites and clears the password held in the settings.
void wipe_password(rdp_settings* settings);

} // namespace qarn::rdp
