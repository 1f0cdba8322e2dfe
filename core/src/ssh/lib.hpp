// The one thin layer over libssh: owning pointers for its handles and the
// conversion of its return codes into Result. Included by ssh/*.cpp only;
// every libssh call of the code base goes through the SSH worker thread.
#pragma once

#include "error/result.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

// The project's own build of libssh (cmake/Libssh.cmake, target
// qarn_libssh), never the system's headers: its packet filter is patched for
// servers that send channel data during their re-key.
#if !defined(LIBSSH_STATIC) || LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 5)
#error "libssh: link the target qarn_libssh (cmake/Libssh.cmake)"
#endif

#include <memory>
#include <string>
#include <string_view>

namespace qarn::ssh::lib {

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The session's last error as a text error: "<what>: <libssh text>".
AnyError error(ssh_session s, std::string_view what);

// A non-blocking step: finished, or to be called again once the socket moved.
enum class Step { Done, Again };

// SSH_OK -> Done, SSH_AGAIN -> Again, anything else -> error(s, what).
Result<Step> step(int rc, ssh_session s, std::string_view what);

// A new session with no options read from the user's configuration files.
Result<SessionPtr> new_session();

// ssh_options_set for texts and numbers, with the option's name in the error.
Result<void> set_option(ssh_session s, ssh_options_e opt, const void* value, std::string_view name);
Result<void> set_text(ssh_session s, ssh_options_e opt, const std::string& value, std::string_view name);

// libssh 0.10 makes the socket of a session blocking once it is connected
// (even one handed over with SSH_OPTIONS_FD), and from then on writes its
// whole output buffer with one send() whenever poll() has seen room for
// some of it. Puts the socket back in non-blocking mode: such a send then
// takes what fits and libssh keeps the rest for the next POLLOUT. Safe only
// where that send cannot fail with EAGAIN after the POLLOUT: a Unix socket
// pair with no other writer. Returns false when fcntl() failed.
bool keep_nonblocking(int fd);

// One round of libssh's own poll of the session's socket, without waiting:
// what the server sent is read and handled (a disconnect or the socket's
// end marks the session closed). For a session that no call of ours is
// driving at the moment.
void handle_packets(ssh_session s);

// "<type> SHA256:<base64>" of the server's host key: the key type's name
// ("ssh-rsa" for every RSA key) and its OpenSSH SHA-256 fingerprint.
Result<std::string> host_key_text(ssh_session s);

// A private key from an unencrypted OpenSSH text. libssh's passphrase
// callback always fails, so nothing can ever prompt on a terminal.
Result<KeyPtr> import_private_key(std::string_view openssh_text);

} // namespace qarn::ssh::lib
