// Login material of one hop: home expansion of key paths and private keys
// decoded by our keys module, handed to libssh only as unencrypted OpenSSH
// text. Pure apart from reading the key file; any thread.
#pragma once

#include "error/result.hpp"
#include "ssh/credential.hpp"
#include "ssh/lib.hpp"

#include <string>
#include <vector>

namespace qarn::ssh {

// A path whose first component is exactly "~" gets `home` in its place (or
// `userprofile` when home is null); otherwise, or when both are null, the
// path is returned unchanged.
std::string expand_home(const std::string& path, const char* home, const char* userprofile);
// The same with HOME and USERPROFILE from the environment.
std::string expand_home(const std::string& path);

// The private key of a KeyFile or VaultKey credential. Errors:
// "ssh.loadKey" {path: the expanded path} for a key file that cannot be read
// or decoded; "ssh.vaultKeyDecode" for a stored key. Blocks on the file read
// and the passphrase derivation.
Result<lib::KeyPtr> login_key(const SshCredential& credential);

// The prompts of a keyboard-interactive request as the refusal
// "ssh.moreThanPassword" shows them (the server's text): joined by " / ",
// invalid UTF-8 replaced, control characters shown as their pictures, and
// cut to kMaxShownPrompt characters with "…".
inline constexpr std::size_t kMaxShownPrompt = 160;
std::string shown_prompts(const std::vector<std::string>& prompts);

} // namespace qarn::ssh
