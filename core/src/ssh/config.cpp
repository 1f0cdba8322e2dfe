/*
 * Fixes what a session may negotiate and when it re-keys, one libssh option at a time. The first
 * option refused ends the function with that option's name in the error, leaving the session
 * partly configured. It has to run before the connection starts, because the key exchange proposal
 * is built from these lists.
 */
#include "ssh/config.hpp"

#include "ssh/lib.hpp"

namespace qarn::ssh {

Result<void> apply_client_config(ssh_session s) {
    TRY(lib::set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange"));
    TRY(lib::set_option(s, SSH_OPTIONS_HOSTKEYS, kHostKeys, "host keys"));
    TRY(lib::set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"));
    TRY(lib::set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"));
    TRY(lib::set_option(s, SSH_OPTIONS_HMAC_C_S, kMacs, "MACs"));
    TRY(lib::set_option(s, SSH_OPTIONS_HMAC_S_C, kMacs, "MACs"));
    TRY(lib::set_option(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression, "compression"));
    TRY(lib::set_option(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression, "compression"));
    // libssh reads number options through an untyped pointer, so the variable's width must match
    // the option: 64 bits for bytes, 32 for seconds.
    std::uint64_t bytes = kRekeyBytes;
    TRY(lib::set_option(s, SSH_OPTIONS_REKEY_DATA, &bytes, "re-key data"));
    std::uint32_t seconds = kRekeySeconds;
    TRY(lib::set_option(s, SSH_OPTIONS_REKEY_TIME, &seconds, "re-key time"));
    // Only the methods we call are ever tried; nothing else may prompt.
    int no = 0;
    TRY(lib::set_option(s, SSH_OPTIONS_GSSAPI_AUTH, &no, "gssapi"));
    TRY(lib::set_option(s, SSH_OPTIONS_KBDINT_AUTH, &no, "keyboard-interactive"));
    return ok();
}

} // namespace qarn::ssh
