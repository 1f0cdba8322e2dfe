// The one libsecret layer: every Secret Service call of the program is here.
#include "vault/keystore.hpp"

#include <libsecret/secret.h>

namespace qarn::vault {

namespace {

// Items are matched by the two attributes alone, so an entry made by other
// tools (secret-tool, older versions) with the same attributes is found too.
const SecretSchema kSchema = {
    "com.qarnvale.app.VaultKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

AnyError take_gerror(GError* err) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown Secret Service error";
    if (err != nullptr) g_error_free(err);
    return AnyError::text(std::move(text));
}

AnyError failed(GError* err) { return UserError("keystore.failed").caused_by(take_gerror(err)); }

} // namespace

Result<void> OsKeyStore::init() {
    GError* err = nullptr;
    // The default service instance is cached by libsecret for the process;
    // every later call of the password API goes through it.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (service == nullptr) return UserError("keystore.unavailable").caused_by(take_gerror(err));
    g_object_unref(service);
    return ok();
}

Result<std::optional<Secret>> OsKeyStore::load() {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &err, "service", m_service.c_str(),
                                                            "username", m_user.c_str(), nullptr);
    if (err != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return failed(err);
    }
    if (value == nullptr) return std::optional<Secret>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Secret out(reinterpret_cast<const std::uint8_t*>(bytes), length);
    secret_value_unref(value); // libsecret keeps secret values in wiped memory
    return std::optional<Secret>(std::move(out));
}

Result<void> OsKeyStore::save(const Secret& bytes) {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* err = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Qarnview vault key", value, nullptr,
                                          &err, "service", m_service.c_str(), "username", m_user.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return failed(err);
    return ok();
}

Result<void> OsKeyStore::remove() {
    GError* err = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(&kSchema, nullptr, &err, "service", m_service.c_str(), "username", m_user.c_str(),
                               nullptr);
    if (err != nullptr) return failed(err);
    return ok();
}

} // namespace qarn::vault
