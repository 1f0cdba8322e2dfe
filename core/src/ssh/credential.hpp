// How one SSH hop logs in. Built by the vault layer from a connection's
// authentication and handed to the login of that hop, which owns it.
#pragma once

#include "text/secret.hpp"

#include <optional>
#include <string>
#include <variant>

namespace qarn {

struct SshCredential {
    // A password login.
    struct Password {
        std::string password;
    };
    // A private-key file as saved in the connection ("~" stands for the home
    // directory), with the passphrase the user typed or saved.
    struct KeyFile {
        std::string path;
        std::optional<std::string> passphrase;
    };
    // A key kept in the vault: its text and its stored passphrase, both
    // wiped when released.
    struct VaultKey {
        Secret text;
        std::optional<Secret> passphrase;
    };

    // A password login whose password is typed once the host is reached:
    // the connection step asks for it (SecretWanted) only after the host key
    // is trusted, and waits for Opening::give_secret.
    struct AskedPassword {};

    std::variant<Password, KeyFile, VaultKey, AskedPassword> value;

    static SshCredential password(std::string pw) { return {Password{std::move(pw)}}; }
    static SshCredential key_file(std::string path, std::optional<std::string> passphrase = std::nullopt) {
        return {KeyFile{std::move(path), std::move(passphrase)}};
    }
    static SshCredential vault_key(Secret text, std::optional<Secret> passphrase = std::nullopt) {
        return {VaultKey{std::move(text), std::move(passphrase)}};
    }
    static SshCredential asked_password() { return {AskedPassword{}}; }
};

} // namespace qarn
