/*
 * Turns libssh's return codes, out-parameters and error texts into Result values. Sessions and
 * keys go into owning pointers as soon as libssh hands them over, while hashes, strings and events
 * are freed by hand. Error texts come from the session's last error, so they are fetched right
 * after the call that failed.
 */
#include "ssh/lib.hpp"

#include "text/secret.hpp"

#include <fcntl.h>

#include <string>

namespace qarn::ssh::lib {

AnyError error(ssh_session s, std::string_view what) {
    const char* text = s ? ssh_get_error(s) : nullptr;
    std::string msg(what);
    if (text && *text) {
        msg += ": ";
        msg += text;
    }
    return AnyError::text(std::move(msg));
}

// SSH_EOF also becomes an error here, so a caller that expects an end of file has to test rc
// first.
Result<Step> step(int rc, ssh_session s, std::string_view what) {
    if (rc == SSH_OK) return Step::Done;
    if (rc == SSH_AGAIN) return Step::Again;
    return error(s, what);
}

bool keep_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // The other status flags are kept, and the second fcntl() is skipped when the socket is
    // already non-blocking.
    return (flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Result<SessionPtr> new_session() {
    SessionPtr s(ssh_new());
    if (!s) return AnyError::text("libssh could not create a session");
    // Never read ~/.ssh/config or /etc/ssh/ssh_config: a hop uses what the
    // connection says and nothing else.
    bool process_config = false;
    // libssh would otherwise read those files when connecting, so this has to be set before then.
    TRY(set_option(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config, "process config"));
    return s;
}

Result<void> set_option(ssh_session s, ssh_options_e opt, const void* value, std::string_view name) {
    if (ssh_options_set(s, opt, value) != SSH_OK) return error(s, std::string("option ") + std::string(name));
    return ok();
}

Result<void> set_text(ssh_session s, ssh_options_e opt, const std::string& value, std::string_view name) {
    return set_option(s, opt, value.c_str(), name);
}

Result<std::string> host_key_text(ssh_session s) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) return error(s, "server host key");
    KeyPtr key(raw);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK)
        return error(s, "host key fingerprint");
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    // The hash is released before fp is tested, so the failure return below leaks nothing.
    ssh_clean_pubkey_hash(&hash);
    if (!fp) return AnyError::text("host key fingerprint could not be formatted");
    std::string fingerprint(fp);
    ssh_string_free_char(fp);

    enum ssh_keytypes_e type = ssh_key_type(key.get());
    const char* name = nullptr;
    switch (type) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_RSA1:
        name = "ssh-rsa";
        break;
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
        // The curve is part of the name, so a P-256 key gives "ecdsa-sha2-nistp256 SHA256:..." and
        // differs from a P-384 key by its type as well.
        name = ssh_pki_key_ecdsa_name(key.get());
        break;
    default:
        name = ssh_key_type_to_char(type);
    }
    if (!name) return AnyError::text("host key of an unknown type");
    return std::string(name) + " " + fingerprint;
}

namespace {
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }
} // namespace

Result<KeyPtr> import_private_key(std::string_view openssh_text) {
    // libssh wants a terminated string; the copy is wiped when released.
    Secret text(openssh_text);
    // Length 1 takes in the literal's own NUL, which becomes the terminator.
    text.append("", 1);
    ssh_key raw = nullptr;
    // No passphrase is given, so an encrypted key reaches the callback, whose -1 makes the import
    // fail.
    int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr, refuse_passphrase,
                                           nullptr, &raw);
    if (rc != SSH_OK || !raw) return AnyError::text("libssh could not import the private key");
    return KeyPtr(raw);
}

void handle_packets(ssh_session s) {
    ssh_event ev = ssh_event_new();
    if (!ev) return;
    if (ssh_event_add_session(ev, s) == SSH_OK) {
        // A timeout of 0 handles what is ready and returns at once. The session then leaves the
        // event before it is freed, as it outlives this round.
        ssh_event_dopoll(ev, 0);
        ssh_event_remove_session(ev, s);
    }
    ssh_event_free(ev);
}

} // namespace qarn::ssh::lib
