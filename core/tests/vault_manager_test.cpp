// The vault manager without a desktop secret store (the store itself is
// exercised on a real keyring in vault_keyring_test.cpp).
#include "store/atomic_file.hpp"
#include "vault/manager.hpp"
#include "vault/private_file.hpp"
#include "vault_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace qarn;
using namespace qarn::vault;
using namespace qarn::vault::test;
using namespace std::chrono_literals;

namespace {

const char* kManagerPw = "correct horse";

struct FakeClock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
};

struct Fixture {
    TempDir dir;
    std::filesystem::path path = dir.path / "data" / "vault.bin";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::vector<std::string> warnings;

    VaultManager make(std::filesystem::path p = {}) {
        ManagerHooks hooks;
        hooks.now = [c = clock] { return c->t; };
        hooks.warn = [this](std::string_view w) { warnings.emplace_back(w); };
        return VaultManager::with_kdf(p.empty() ? path : p, std::string("keystore.unavailable: none in tests"), kCheap,
                                      std::move(hooks));
    }
    VaultManager created(const char* pw = kManagerPw) {
        auto m = make();
        EXPECT_TRUE(m.create(pw, Remember::No).ok());
        return m;
    }
};

Uuid id(int n) { return *Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

Secret s(std::string_view v) { return Secret(v); }

std::string secret_of(VaultManager& m, const Uuid& i) {
    auto v = m.get(i);
    return v ? std::string(v->view()) : "<none>";
}

// A non-empty directory where write_atomic puts its temporary file.
void block_saves(const std::filesystem::path& vault_path) {
    std::filesystem::create_directories(atomic_temp_path(vault_path) / "obstacle");
}
void unblock_saves(const std::filesystem::path& vault_path) {
    std::filesystem::remove_all(atomic_temp_path(vault_path));
}

} // namespace

TEST(VaultManagerTest, CreateChecksExistenceThenPasswordLength) {
    Fixture f;
    auto m = f.make();
    EXPECT_EQ(m.status(), VaultStatus::Missing);
    auto short_pw = m.create("1234567", Remember::No);
    EXPECT_EQ(code_of(short_pw), "vault.passwordTooShort");
    EXPECT_EQ(short_pw.error().user()->params().at("n"), "8");
    EXPECT_EQ(m.status(), VaultStatus::Missing);
    // Eight accented letters: 8 characters, 16 bytes.
    ASSERT_TRUE(m.create("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", Remember::No).ok());
    EXPECT_EQ(m.status(), VaultStatus::Unlocked);
    EXPECT_EQ(code_of(m.create("short", Remember::No)), "vault.exists");
    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(code_of(m.create("short", Remember::No)), "vault.exists");
    EXPECT_EQ(*m.keystore_error(), "keystore.unavailable: none in tests");
}

TEST(VaultManagerTest, StatesAndUnlock) {
    Fixture f;
    auto m = f.make();
    EXPECT_EQ(code_of(m.unlock(kManagerPw, Remember::No)), "vault.notLocked");
    EXPECT_EQ(code_of(m.unlocked()), "vault.missing");
    ASSERT_TRUE(m.create(kManagerPw, Remember::No).ok());
    EXPECT_EQ(code_of(m.unlock(kManagerPw, Remember::No)), "vault.notLocked");
    ASSERT_TRUE(m.unlocked().value()->set(id(1), s("pw1")).ok());
    EXPECT_EQ(m.ids(), std::vector<Uuid>{id(1)});

    ASSERT_TRUE(m.lock().ok());
    ASSERT_TRUE(m.lock().ok()); // locking again runs the same steps
    EXPECT_EQ(m.status(), VaultStatus::Locked);
    EXPECT_EQ(code_of(m.unlocked()), "vault.locked");
    EXPECT_FALSE(m.get(id(1)).has_value());
    EXPECT_TRUE(m.ids().empty());
    EXPECT_EQ(code_of(m.unlock("wrong password", Remember::No)), "vault.wrongPassword");
    EXPECT_EQ(m.status(), VaultStatus::Locked);
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
    EXPECT_EQ(secret_of(m, id(1)), "pw1");

    // A fresh manager at start-up without a store stays locked.
    auto again = f.make();
    EXPECT_EQ(again.status(), VaultStatus::Locked);
    ASSERT_TRUE(m.lock().ok());
    std::filesystem::remove(f.path);
    EXPECT_EQ(m.status(), VaultStatus::Missing);
}

TEST(VaultManagerTest, UnlockReportsAnUnreadableFile) {
    Fixture f;
    std::filesystem::create_directories(f.path); // a folder at the vault path
    auto m = f.make();
    EXPECT_EQ(m.status(), VaultStatus::Locked);
    auto r = m.unlock(kManagerPw, Remember::No);
    EXPECT_EQ(code_of(r), "file.read");
    EXPECT_EQ(r.error().user()->params().at("path"), f.path.string());
}

TEST(VaultManagerTest, RevealWindow) {
    Fixture f;
    auto m = f.created();
    ASSERT_TRUE(m.unlocked().value()->set(id(1), s("pw1")).ok());
    EXPECT_EQ(code_of(m.reveal_secret(id(1))), "vault.reauthRequired");
    EXPECT_EQ(code_of(m.authorize("wrong password")), "vault.wrongPassword");
    EXPECT_EQ(code_of(m.reveal_secret(id(1))), "vault.reauthRequired");

    ASSERT_TRUE(m.authorize(kManagerPw).ok());
    EXPECT_EQ(m.reveal_secret(id(1)).value().view(), "pw1");
    EXPECT_EQ(code_of(m.reveal_secret(id(2))), "vault.noSecret");
    EXPECT_EQ(code_of(m.reveal_key(id(2))), "vault.keyNotFound");
    f.clock->t += 119s;
    EXPECT_EQ(m.reveal_secret(id(1)).value().view(), "pw1");
    // A failed attempt leaves the window as it was.
    EXPECT_EQ(code_of(m.authorize("wrong password")), "vault.wrongPassword");
    EXPECT_TRUE(m.reveal_secret(id(1)).ok());
    f.clock->t += 1s;
    EXPECT_EQ(code_of(m.reveal_secret(id(1))), "vault.reauthRequired");

    ASSERT_TRUE(m.authorize(kManagerPw).ok());
    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(code_of(m.reveal_secret(id(1))), "vault.reauthRequired"); // not "vault.locked"
    EXPECT_EQ(code_of(m.authorize(kManagerPw)), "vault.locked");
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
    EXPECT_EQ(code_of(m.reveal_secret(id(1))), "vault.reauthRequired");
}

TEST(VaultManagerTest, ChangePassword) {
    Fixture f;
    auto locked = f.created();
    ASSERT_TRUE(locked.lock().ok());
    EXPECT_EQ(code_of(locked.change_password(kManagerPw, "short")), "vault.passwordTooShort");
    EXPECT_EQ(code_of(locked.change_password(kManagerPw, "long enough")), "vault.locked");

    ASSERT_TRUE(locked.unlock(kManagerPw, Remember::No).ok());
    auto& m = locked;
    ASSERT_TRUE(m.unlocked().value()->set(id(1), s("pw1")).ok());
    auto backup = m.export_backup(kManagerPw, {}, {});
    ASSERT_TRUE(backup.ok());
    EXPECT_EQ(code_of(m.change_password("wrong password", "new password")), "vault.wrongPassword");
    ASSERT_TRUE(m.change_password(kManagerPw, "new password").ok());

    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(code_of(m.unlock(kManagerPw, Remember::No)), "vault.wrongPassword");
    ASSERT_TRUE(m.unlock("new password", Remember::No).ok());
    EXPECT_EQ(secret_of(m, id(1)), "pw1");

    // The earlier backup still opens with the old password only.
    Fixture other;
    auto fresh = other.make();
    EXPECT_EQ(code_of(fresh.import_backup("new password", backup.value(), Remember::No)), "vault.wrongPassword");
    EXPECT_TRUE(fresh.import_backup(kManagerPw, backup.value(), Remember::No).ok());
}

TEST(VaultManagerTest, FailedPasswordChangeKeepsTheOldPassword) {
    Fixture f;
    auto m = f.created();
    block_saves(f.path);
    auto r = m.change_password(kManagerPw, "new password");
    EXPECT_EQ(code_of(r), "file.write");
    unblock_saves(f.path);
    // The next unrelated save must not switch the file to the failed password.
    ASSERT_TRUE(m.unlocked().value()->set(id(1), s("pw1")).ok());
    ASSERT_TRUE(m.authorize(kManagerPw).ok());
    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(code_of(m.unlock("new password", Remember::No)), "vault.wrongPassword");
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
    EXPECT_EQ(secret_of(m, id(1)), "pw1");
}

TEST(VaultManagerTest, ExportNeedsTheOpenVaultAndItsPassword) {
    Fixture f;
    auto m = f.make();
    EXPECT_EQ(code_of(m.export_backup(kManagerPw, {}, {})), "vault.missing");
    ASSERT_TRUE(m.create(kManagerPw, Remember::No).ok());
    EXPECT_EQ(code_of(m.export_backup("wrong password", {}, {})), "vault.wrongPassword");
    auto b = m.export_backup(kManagerPw, {}, {});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->substr(0, 8), "QARNBAK1");
    EXPECT_EQ(b->substr(8, 100), slurp(f.path).substr(8, 100)); // the vault's own envelope
    ASSERT_TRUE(m.lock().ok());
    EXPECT_EQ(code_of(m.export_backup(kManagerPw, {}, {})), "vault.locked");
}

TEST(VaultManagerTest, RestoreAdoptsMergesOrRefuses) {
    // The source installation: two secrets, one key, hosts and a tree.
    Fixture src;
    auto a = src.created("backup password");
    Vault* av = a.unlocked().value();
    ASSERT_TRUE(av->set(id(1), s("theirs")).ok());
    ASSERT_TRUE(av->set(id(3), s("only in backup")).ok());
    auto key_id =
        av->insert_key("deploy", s("PEM\n"), std::nullopt, {"ssh-ed25519", "SHA256:k", "ssh-ed25519 A", false});
    ASSERT_TRUE(key_id.ok());
    Tree tree;
    tree.folders.push_back({id(8), std::nullopt, "Servers"});
    KnownHostsMap hosts{{"h.example:22", "ssh-ed25519 HOST"}};
    std::string backup = a.export_backup("backup password", tree, hosts).take();

    // Adopt: nothing at the path.
    Fixture fresh;
    auto adopt = fresh.make();
    EXPECT_EQ(code_of(adopt.import_backup("wrong password", backup, Remember::No)), "vault.wrongPassword");
    EXPECT_EQ(adopt.status(), VaultStatus::Missing);
    auto restored = adopt.import_backup("backup password", backup, Remember::No);
    ASSERT_TRUE(restored.ok()) << restored.error().debug();
    EXPECT_EQ(restored->tree, tree);
    EXPECT_EQ(restored->known_hosts, hosts);
    EXPECT_EQ(adopt.status(), VaultStatus::Unlocked);
    EXPECT_EQ(slurp(fresh.path).substr(8, 100), backup.substr(8, 100));
    EXPECT_EQ(secret_of(adopt, id(3)), "only in backup");
    ASSERT_TRUE(adopt.lock().ok());
    ASSERT_TRUE(adopt.unlock("backup password", Remember::No).ok());

    // Locked target: the backup is checked first, then refused.
    EXPECT_EQ(code_of(adopt.lock()), "ok");
    EXPECT_EQ(code_of(adopt.import_backup("wrong password", backup, Remember::No)), "vault.wrongPassword");
    EXPECT_EQ(code_of(adopt.import_backup("backup password", backup, Remember::No)), "vault.unlockBeforeRestore");
    EXPECT_EQ(code_of(adopt.import_backup("backup password", slurp(fresh.path), Remember::No)), "backup.badFile");

    // Merge into an open vault with its own password.
    Fixture dst;
    auto b = dst.created("target password");
    ASSERT_TRUE(b.unlocked().value()->set(id(1), s("mine")).ok());
    ASSERT_TRUE(b.unlocked().value()->set(id(2), s("kept")).ok());
    ASSERT_TRUE(b.import_backup("backup password", backup, Remember::No).ok());
    EXPECT_EQ(secret_of(b, id(1)), "theirs");
    EXPECT_EQ(secret_of(b, id(2)), "kept");
    EXPECT_EQ(secret_of(b, id(3)), "only in backup");
    ASSERT_NE(b.unlocked().value()->key(key_id.value()), nullptr);
    ASSERT_TRUE(b.lock().ok());
    EXPECT_EQ(code_of(b.unlock("backup password", Remember::No)), "vault.wrongPassword");
    ASSERT_TRUE(b.unlock("target password", Remember::No).ok());
    EXPECT_EQ(b.ids().size(), 3u);
}

TEST(VaultManagerTest, FailedMergeSaveKeepsTheEntriesInMemory) {
    Fixture src;
    auto a = src.created();
    ASSERT_TRUE(a.unlocked().value()->set(id(1), s("theirs")).ok());
    std::string backup = a.export_backup(kManagerPw, {}, {}).take();
    Fixture dst;
    auto b = dst.created();
    block_saves(dst.path);
    EXPECT_EQ(code_of(b.import_backup(kManagerPw, backup, Remember::No)), "file.write");
    EXPECT_EQ(secret_of(b, id(1)), "theirs");
    unblock_saves(dst.path);
}

// ---- contents --------------------------------------------------------------

namespace {
keys::KeyMeta meta(const char* fp) { return {"ssh-ed25519", fp, std::string("ssh-ed25519 AAAA") + fp, false}; }
} // namespace

TEST(VaultContentsTest, SecretsWriteOnEveryChangeOnly) {
    Fixture f;
    auto m = f.created();
    Vault* v = m.unlocked().value();
    ASSERT_TRUE(v->set(id(1), s("same")).ok());
    std::string first = slurp(f.path);
    ASSERT_TRUE(v->set(id(1), s("same")).ok());
    std::string second = slurp(f.path);
    EXPECT_NE(first, second); // written again, with a fresh body nonce
    ASSERT_TRUE(v->remove({id(7)}).ok());
    EXPECT_EQ(slurp(f.path), second);
    ASSERT_TRUE(v->set(id(2), s("")).ok());
    ASSERT_TRUE(v->remove({id(1), id(7)}).ok());
    EXPECT_EQ(v->ids(), std::vector<Uuid>{id(2)});
    EXPECT_EQ(v->get(id(2))->view(), "");
}

TEST(VaultContentsTest, StoredKeys) {
    Fixture f;
    auto m = f.created();
    Vault* v = m.unlocked().value();
    EXPECT_EQ(code_of(v->insert_key("  \t ", s("PEM"), std::nullopt, meta("a"))), "vault.keyNameRequired");
    auto beta = v->insert_key("beta", s("PEM1"), std::nullopt, meta("1"));
    auto alpha1 = v->insert_key(" Alpha ", s("PEM2"), s("pp"), meta("2"));
    auto alpha2 = v->insert_key("alpha", s("PEM3"), std::nullopt, meta("3"));
    ASSERT_TRUE(beta.ok() && alpha1.ok() && alpha2.ok());
    auto dup = v->insert_key("other", s("PEM4"), std::nullopt, meta("2"));
    EXPECT_EQ(code_of(dup), "vault.keyDuplicate");
    EXPECT_EQ(dup.error().user()->params().at("name"), "Alpha");

    auto listed = v->keys();
    ASSERT_EQ(listed.size(), 3u);
    Uuid first_alpha = std::min(alpha1.value(), alpha2.value());
    EXPECT_EQ(listed[0].id, first_alpha);
    EXPECT_EQ(listed[1].id, std::max(alpha1.value(), alpha2.value()));
    EXPECT_EQ(listed[2].name, "beta");
    EXPECT_EQ(
        json::dump_compact(key_info_json(listed[2])),
        R"({"id":")" + beta->str() +
            R"(","name":"beta","algorithm":"ssh-ed25519","fingerprint":"1","publicKey":"ssh-ed25519 AAAA1","encrypted":false})");

    EXPECT_EQ(code_of(v->rename_key(id(9), "  ")), "vault.keyNameRequired");
    EXPECT_EQ(code_of(v->rename_key(id(9), "x")), "vault.keyNotFound");
    ASSERT_TRUE(v->rename_key(beta.value(), " alpha ").ok());
    std::string before = slurp(f.path);
    ASSERT_TRUE(v->delete_key(id(9)).ok());
    EXPECT_EQ(slurp(f.path), before);
    ASSERT_TRUE(v->delete_key(alpha2.value()).ok());

    // Everything survives a lock and unlock.
    ASSERT_TRUE(m.lock().ok());
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
    v = m.unlocked().value();
    ASSERT_EQ(v->keys().size(), 2u);
    EXPECT_EQ(v->key(beta.value())->name, "alpha");
    EXPECT_EQ(v->key(alpha1.value())->passphrase->view(), "pp");
    EXPECT_EQ(v->key(alpha1.value())->pem.view(), "PEM2");
    ASSERT_TRUE(m.authorize(kManagerPw).ok());
    EXPECT_EQ(m.reveal_key(alpha1.value()).value().meta, meta("2"));
}

TEST(VaultContentsTest, FailedSaveKeepsTheChange) {
    Fixture f;
    auto m = f.created();
    Vault* v = m.unlocked().value();
    block_saves(f.path);
    EXPECT_EQ(code_of(v->set(id(1), s("pw"))), "file.write");
    auto k = v->insert_key("k", s("PEM"), std::nullopt, meta("x"));
    EXPECT_EQ(code_of(k), "file.write");
    EXPECT_EQ(v->keys().size(), 1u);
    unblock_saves(f.path);
    ASSERT_TRUE(v->remove({id(5)}).ok()); // nothing removed, nothing written
    ASSERT_TRUE(v->set(id(2), s("pw2")).ok());
    ASSERT_TRUE(m.lock().ok());
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
    EXPECT_EQ(m.ids().size(), 2u);
    EXPECT_EQ(m.unlocked().value()->keys().size(), 1u);
}

TEST(VaultManagerTest, BackupFilesAreWrittenOwnerOnly) {
    Fixture f;
    auto m = f.created();
    std::string bytes = m.export_backup(kManagerPw, {}, {}).take();
    auto target = f.dir.path / "backup.qnvault";
    spit(target, "an older, longer file that was readable by everyone");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_TRUE(write_private_file(target, bytes).ok());
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(target), bytes);

    auto blocked = write_private_file(f.dir.path, bytes); // a folder at the path
    EXPECT_EQ(code_of(blocked), "file.write");
    EXPECT_EQ(blocked.error().user()->params().at("path"), f.dir.path.string());
}

TEST(VaultManagerTest, StartupCostsEndToEnd) {
    Fixture f;
    auto m = VaultManager::with_kdf(f.path, std::string("no store"), KdfParams::startup());
    ASSERT_TRUE(m.create(kManagerPw, Remember::No).ok());
    std::string header = slurp(f.path).substr(24, 12);
    EXPECT_EQ(header, std::string("\x00\x00\x01\x00\x03\x00\x00\x00\x01\x00\x00\x00", 12));
    ASSERT_TRUE(m.lock().ok());
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::No).ok());
}

namespace {

// A key store that fails on demand. The real desktop store cannot be made
// to fail without a prompt that never answers in a headless session, so
// this one failure path uses a stand-in.
struct FailingStore : KeyStore {
    bool fail = true;
    std::optional<std::string> entry;
    Result<std::optional<Secret>> load() override {
        if (fail) return UserError("keystore.failed").caused_by(AnyError::text("boom"));
        return entry ? std::optional<Secret>(Secret(std::string_view(*entry))) : std::optional<Secret>();
    }
    Result<void> save(const Secret& b) override {
        if (fail) return UserError("keystore.failed").caused_by(AnyError::text("boom"));
        entry = std::string(b.view());
        return ok();
    }
    Result<void> remove() override {
        if (fail) return UserError("keystore.failed").caused_by(AnyError::text("boom"));
        entry.reset();
        return ok();
    }
};

} // namespace

TEST(VaultManagerTest, KeyStoreFailuresAreLoggedOrReturnedAsSpecified) {
    Fixture f;
    auto store = std::make_unique<FailingStore>();
    FailingStore* raw = store.get();
    std::vector<std::string> warnings;
    ManagerHooks hooks;
    hooks.warn = [&](std::string_view w) { warnings.emplace_back(w); };
    auto m = VaultManager::with_kdf(f.path, std::move(store), kCheap, hooks);
    ASSERT_TRUE(m.create(kManagerPw, Remember::Yes).ok()); // remember's failure is only logged
    EXPECT_EQ(warnings, std::vector<std::string>{"cofre do sistema: keystore.failed: boom"});
    EXPECT_EQ(m.status(), VaultStatus::Unlocked);
    EXPECT_EQ(code_of(m.lock()), "keystore.failed"); // returned, with the vault locked already
    EXPECT_EQ(m.status(), VaultStatus::Locked);

    warnings.clear();
    auto restarted = VaultManager::with_kdf(f.path, std::make_unique<FailingStore>(), kCheap, hooks);
    EXPECT_EQ(restarted.status(), VaultStatus::Locked); // a failing load is ignored silently
    EXPECT_TRUE(warnings.empty());

    raw->fail = false;
    ASSERT_TRUE(m.unlock(kManagerPw, Remember::Yes).ok());
    EXPECT_EQ(raw->entry->size(), 32u);
    EXPECT_TRUE(warnings.empty());
}
