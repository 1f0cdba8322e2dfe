// The desktop secret store on a real gnome-keyring (a private session bus
// per test, see tests/fixtures/keyring), and a start without any service.
#include "../../tests/fixtures/keyring/keyring_session.hpp"
#include "vault/log.hpp"
#include "vault/manager.hpp"
#include "vault/startup.hpp"
#include "vault_support.hpp"

#include <gtest/gtest.h>

using namespace qarn;
using namespace qarn::vault;
using namespace qarn::vault::test;

namespace {

const char* kKeyringPw = "correct horse";

// What secret-tool finds for our item, as hex; "" when there is none.
std::string stored_hex() {
    auto r =
        qarn::test::run_captured({"/bin/sh", "-c",
                                  "secret-tool lookup service com.qarnvale.app username vault-key | od -An -v -tx1 "
                                  "| tr -d ' \\n'"});
    return r.output;
}

void store_with_tool(const std::string& printf_arg) {
    auto r = qarn::test::run_captured(
        {"/bin/sh", "-c",
         "printf '" + printf_arg +
             "' | secret-tool store --label=planted service com.qarnvale.app username vault-key"});
    ASSERT_EQ(r.status, 0) << r.output;
}

std::string key_hex(const Secret& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += d[s.data()[i] >> 4];
        out += d[s.data()[i] & 15];
    }
    return out;
}

struct KeyringFixture {
    TempDir dir;
    std::filesystem::path path = dir.path / "vault.bin";
    std::vector<std::string> warnings;

    VaultManager start() {
        ManagerHooks hooks;
        hooks.warn = [this](std::string_view w) { warnings.emplace_back(w); };
        return VaultManager::with_kdf(path, std::make_unique<OsKeyStore>(kKeyStoreService, kKeyStoreUser), kCheap,
                                      std::move(hooks));
    }
};

} // namespace

TEST(VaultKeyringTest, OsKeyStoreSavesLoadsAndDeletesTheItem) {
    QARN_RUN_IN_KEYRING_SESSION();
    ASSERT_TRUE(OsKeyStore::init().ok());
    OsKeyStore store(kKeyStoreService, kKeyStoreUser);
    auto empty = store.load();
    ASSERT_TRUE(empty.ok()) << empty.error().debug();
    EXPECT_FALSE(empty.value().has_value());
    EXPECT_TRUE(store.remove().ok()); // nothing to delete is no error

    Secret key(32);
    for (std::size_t i = 0; i < 32; ++i)
        key.data()[i] = static_cast<std::uint8_t>(255 - i * 3); // not UTF-8
    ASSERT_TRUE(store.save(key).ok());
    EXPECT_EQ(stored_hex(), key_hex(key));
    auto loaded = store.load();
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded.value().has_value());
    EXPECT_TRUE(*loaded.value() == key);
    // Another user name is another item.
    OsKeyStore other(kKeyStoreService, "someone-else");
    EXPECT_FALSE(other.load().value().has_value());

    ASSERT_TRUE(store.remove().ok());
    EXPECT_EQ(stored_hex(), "");
    EXPECT_FALSE(store.load().value().has_value());
}

TEST(VaultKeyringTest, ManagerRemembersAndForgetsTheDataKey) {
    QARN_RUN_IN_KEYRING_SESSION();
    ASSERT_TRUE(OsKeyStore::init().ok());
    KeyringFixture f;
    {
        auto m = f.start();
        ASSERT_TRUE(m.create(kKeyringPw, Remember::Yes).ok());
        EXPECT_EQ(stored_hex(), key_hex(m.unlocked().value()->data_key()));
        ASSERT_TRUE(m.unlocked().value()->set(Uuid::v4(), Secret(std::string_view("pw"))).ok());
    }
    // A new start opens the vault with the remembered key, no password.
    auto m = start_vault_manager(f.dir.path, kCheap);
    ASSERT_EQ(m.status(), VaultStatus::Unlocked);
    EXPECT_EQ(m.ids().size(), 1u);
    EXPECT_EQ(m.keystore_error(), nullptr);
    // lock deletes the remembered key.
    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(stored_hex(), "");
    EXPECT_EQ(f.start().status(), VaultStatus::Locked);

    // Unlocking with remember, then again without, leaves no entry.
    ASSERT_TRUE(m.unlock(kKeyringPw, Remember::Yes).ok());
    EXPECT_EQ(stored_hex().size(), 64u);
    auto second = f.start();
    ASSERT_EQ(second.status(), VaultStatus::Unlocked);
    ASSERT_TRUE(second.lock().ok());
    store_with_tool(std::string(32, 'x')); // a stale entry
    ASSERT_TRUE(second.unlock(kKeyringPw, Remember::No).ok());
    EXPECT_EQ(stored_hex(), "");
    EXPECT_TRUE(f.warnings.empty());
}

TEST(VaultKeyringTest, ARememberedEntryThatIsNotTheKeyLeavesTheVaultLocked) {
    QARN_RUN_IN_KEYRING_SESSION();
    ASSERT_TRUE(OsKeyStore::init().ok());
    KeyringFixture f;
    {
        auto m = f.start();
        ASSERT_TRUE(m.create(kKeyringPw, Remember::No).ok());
    }
    struct Row {
        const char* name;
        std::string entry;
        const char* warning;
    };
    for (const Row& row :
         {Row{"31 bytes", std::string(31, 'k'), "chave lembrada não abre o cofre: vault.badFile"},
          Row{"33 bytes", std::string(33, 'k'), "chave lembrada não abre o cofre: vault.badFile"},
          Row{"another vault's key", std::string(32, 'k'), "chave lembrada não abre o cofre: vault.decryptFailed"}}) {
        SCOPED_TRACE(row.name);
        f.warnings.clear();
        store_with_tool(row.entry);
        auto m = f.start();
        EXPECT_EQ(m.status(), VaultStatus::Locked);
        EXPECT_EQ(f.warnings, std::vector<std::string>{row.warning});
        EXPECT_EQ(stored_hex().size(), row.entry.size() * 2); // left in place
        ASSERT_TRUE(m.unlock(kKeyringPw, Remember::No).ok());        // and deleted by this unlock
        EXPECT_EQ(stored_hex(), "");
    }
}

TEST(VaultKeyringTest, WithoutASecretServiceTheStartIsNormal) {
    QARN_RUN_WITHOUT_SECRET_SERVICE();
    auto probe = OsKeyStore::init();
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(code_of(probe.error()), "keystore.unavailable");
    ASSERT_NE(probe.error().cause(), nullptr);
    std::string reason = chain_text(probe.error());
    EXPECT_EQ(reason.rfind("keystore.unavailable: ", 0), 0u) << reason;
    EXPECT_GT(reason.size(), std::string("keystore.unavailable: ").size());

    TempDir dir;
    std::vector<std::string> warnings;
    ManagerHooks hooks;
    hooks.warn = [&](std::string_view w) { warnings.emplace_back(w); };
    auto m = start_vault_manager(dir.path, kCheap, hooks);
    EXPECT_EQ(m.status(), VaultStatus::Missing);
    ASSERT_NE(m.keystore_error(), nullptr);
    EXPECT_EQ(*m.keystore_error(), reason);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"sem cofre do sistema; a senha do cofre será pedida a cada início: " + reason});
    ASSERT_TRUE(m.create(kKeyringPw, Remember::Yes).ok()); // remember does nothing
    ASSERT_TRUE(m.lock().ok());
    ASSERT_TRUE(m.unlock(kKeyringPw, Remember::Yes).ok());
}
