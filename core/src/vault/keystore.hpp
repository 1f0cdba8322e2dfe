// Where the manager keeps the data key outside the vault file.
#pragma once

#include "error/result.hpp"
#include "text/secret.hpp"

#include <optional>
#include <string>

namespace qarn::vault {

// One remembered entry. Calls block (the desktop store is a D-Bus service)
// and are made with the vault lock held.
class KeyStore {
  public:
    virtual ~KeyStore() = default;
    // The stored bytes, or nullopt when there is no entry.
    virtual Result<std::optional<Secret>> load() = 0;
    // Stores the bytes, replacing an earlier value.
    virtual Result<void> save(const Secret& bytes) = 0;
    // Removes the entry; succeeds when there was none.
    virtual Result<void> remove() = 0;
};

// The desktop secret store (freedesktop Secret Service over D-Bus): one
// item in the default collection with the attributes "service" = service
// and "username" = user, whose secret is the raw data key, content type
// "application/octet-stream". Errors: "keystore.failed" caused by the
// service's message.
class OsKeyStore final : public KeyStore {
  public:
    // Connects to the Secret Service once, at start-up, before the first
    // store is made. Failure: "keystore.unavailable" caused by the service's
    // message. Blocks on D-Bus (service activation included).
    static Result<void> init();

    OsKeyStore(std::string service, std::string user) : m_service(std::move(service)), m_user(std::move(user)) {}

    Result<std::optional<Secret>> load() override;
    Result<void> save(const Secret& bytes) override;
    Result<void> remove() override;

  private:
    std::string m_service;
    std::string m_user;
};

// The item's attributes as start-up creates the store.
inline constexpr const char* kKeyStoreService = "com.qarnvale.app";
inline constexpr const char* kKeyStoreUser = "vault-key";

} // namespace qarn::vault
