// The login of one hop on the worker thread: a password (with
// keyboard-interactive's one hidden prompt where the server takes no
// password method), a private key, or a password that the user is asked
// for once the host is reached and its key trusted.
#include "ssh/auth.hpp"
#include "ssh/worker.hpp"

#include <algorithm>
#include <cstring>

namespace qarn::ssh::detail {

namespace {

// The text as libssh takes a password: ended by a NUL, in a wiped buffer.
Secret c_text(std::string_view text) {
    Secret out(text.size() + 1);
    std::memcpy(out.data(), text.data(), text.size());
    out.data()[text.size()] = 0;
    return out;
}

const char* c_str(const Secret& s) { return reinterpret_cast<const char*>(s.data()); }

} // namespace

// A server that takes passwords only through keyboard-interactive (PAM
// with PasswordAuthentication no) gets the password as the answer to a
// request of one hidden prompt. Anything more (several prompts, an echoed
// one, a second round) is not a password login, and the login ends with
// what was asked. A request without prompts (PAM's closing messages)
// asks nothing and is answered as it is.
int Worker::keyboard_interactive(ssh_session s, const char* password, std::vector<std::string>& refused) {
    constexpr int kMaxRequests = 8; // every request but one is empty
    bool answered = false;
    int rc = drive([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); }, SSH_AUTH_AGAIN);
    for (int request = 0; rc == SSH_AUTH_INFO && request < kMaxRequests; ++request) {
        const int n = ssh_userauth_kbdint_getnprompts(s);
        if (n < 0) return SSH_AUTH_ERROR;
        char echo = 0;
        if (n == 1) ssh_userauth_kbdint_getprompt(s, 0, &echo);
        if (n > 1 || (n == 1 && (echo || answered))) {
            for (int i = 0; i < n; ++i) {
                const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), nullptr);
                refused.emplace_back(prompt ? prompt : "");
            }
            return SSH_AUTH_DENIED;
        }
        if (n == 1) {
            if (ssh_userauth_kbdint_setanswer(s, 0, password) < 0) return SSH_AUTH_ERROR;
            answered = true;
        }
        rc = drive([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); }, SSH_AUTH_AGAIN);
    }
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// One attempt: keyboard-interactive only when the server does not take
// the password method at all (a refused password leaves "password" among
// the methods that can continue). `methods` is what the server said it
// takes, 0 when it was not asked.
int Worker::password_login(ssh_session s, const char* password, int methods, std::vector<std::string>& refused) {
    auto by_prompt_only = [](int m) { return !(m & SSH_AUTH_METHOD_PASSWORD) && (m & SSH_AUTH_METHOD_INTERACTIVE); };
    if (methods == 0 || !by_prompt_only(methods)) {
        int rc = drive([&] { return ssh_userauth_password(s, nullptr, password); }, SSH_AUTH_AGAIN);
        if (rc != SSH_AUTH_DENIED || m_silent || !by_prompt_only(ssh_userauth_list(s, nullptr))) return rc;
    }
    return keyboard_interactive(s, password, refused);
}

Result<int> Worker::asked_login(Hop& hop, std::vector<std::string>& refused) {
    ssh_session s = hop.session.get();
    // As OpenSSH does, the "none" request comes first: it tells which
    // methods the server takes (one that takes neither a password nor a
    // prompt is refused without asking anything), lets in a server that
    // wants no login, and has the server look the account up while the
    // user types.
    int rc = drive([&] { return ssh_userauth_none(s, nullptr); }, SSH_AUTH_AGAIN);
    if (m_silent || rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
    const int methods = ssh_userauth_list(s, nullptr);
    if (!(methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE))) return SSH_AUTH_DENIED;
    Secret password = TRY(wait_secret(hop));
    return password_login(s, c_str(password), methods, refused);
}

// The wait keeps every hop's traffic going (the jump hosts' channels and
// keepalives), and lets libssh read what the server sends on the opening
// connection, so that its end is seen at once.
Result<Secret> Worker::wait_secret(Hop& hop) {
    ssh_session s = hop.session.get();
    m_wake->asking(static_cast<std::size_t>(&hop - m_hops.data()));
    struct Asked {
        WakeFd& wake;
        ~Asked() { wake.asking(std::nullopt); }
    } asked{*m_wake};
    m_events.send(events::SecretWanted{m_params.session_id, hop.label});
    const auto until = Clock::now() + m_params.secret_wait;
    for (;;) {
        if (given_up()) return given_up_error();
        if (auto secret = m_wake->take()) {
            // The empty answer counts as none, as for a saved or typed secret.
            if (secret->empty()) return UserError("auth.passwordRequired");
            return c_text(secret->view());
        }
        auto now = Clock::now();
        if (now >= until) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(m_params.secret_wait).count();
            return UserError("ssh.secretWaitOver").with("secs", static_cast<std::int64_t>(secs));
        }
        keepalives(now);
        pump();
        lib::handle_packets(s);
        if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))
            return UserError("ssh.closedBeforeSecret").caused_by(lib::error(s, "connection"));
        for (const auto& other : m_hops)
            if (other.failed) return UserError("ssh.connectionLost");
        auto deadline = until;
        for (const auto& other : m_hops)
            if (other.keepalive) deadline = std::min(deadline, other.keepalive->deadline());
        sleep_until(deadline);
    }
}

Result<void> Worker::authenticate(Hop& hop, const SshHop& wanted) {
    ssh_session s = hop.session.get();
    int rc = SSH_AUTH_ERROR;
    std::vector<std::string> refused; // what a keyboard-interactive request asked beyond the password
    if (const auto* pw = std::get_if<SshCredential::Password>(&wanted.credential.value)) {
        rc = password_login(s, pw->password.c_str(), 0, refused);
    } else if (std::holds_alternative<SshCredential::AskedPassword>(wanted.credential.value)) {
        rc = TRY(asked_login(hop, refused));
    } else {
        lib::KeyPtr key = TRY(login_key(wanted.credential));
        // libssh picks the RSA signature hash from the server's server-sig-algs.
        rc = drive([&] { return ssh_userauth_publickey(s, nullptr, key.get()); }, SSH_AUTH_AGAIN);
    }
    if (m_silent) return silent_error();
    if (rc == SSH_AUTH_SUCCESS) return ok();
    if (!refused.empty()) return UserError("ssh.moreThanPassword").with("prompt", shown_prompts(refused));
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return UserError("ssh.authFailed").with("user", wanted.user);
    return lib::error(s, "login");
}

} // namespace qarn::ssh::detail
