// The vault and stored-key commands through handle_invoke: backups between
// data folders, key use checks and key sources, exports to private files.
#include "../../tests/fixtures/keyring/keyring_session.hpp"
#include "known_hosts/known_hosts.hpp"
#include "support/command_fixture.hpp"
#include "vault/keystore.hpp"

#include <sys/stat.h>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

constexpr const char* kVaultA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kVaultB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kC = "33333333-3333-4333-8333-333333333333";

std::string quoted_path(const std::filesystem::path& p) { return json::quote(p.string()); }

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// An OpenSSH Ed25519 key made by ssh-keygen.
std::string make_key_file(const std::filesystem::path& path) {
    std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C test -f '" + path.string() + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(path);
}

class VaultCommands : public CommandFixture {
protected:
    Uuid generate(const char* name) {
        auto j = ok_json("vault_key_generate", std::string(R"({"name":")") + name + R"(","comment":"c"})");
        for (const auto& k : j["vaultKeys"])
            if (k["name"] == name) return Uuid::parse(k["id"].get<std::string>()).value();
        ADD_FAILURE() << "no key " << name;
        return Uuid::v4();
    }
    void trust(const char* host, const char* key) {
        ASSERT_TRUE(lock(*state->known_hosts)->trust(host, 22, key).ok());
    }
    std::string export_backup() {
        auto path = tmp.path / "backup.qnvault";
        auto r = call("vault_export", std::string(R"({"password":")") + kVaultPassword +
                                          R"(","path":)" + quoted_path(path) + "}");
        EXPECT_TRUE(r.ok) << r.json;
        EXPECT_EQ(r.json, "null");
        return path.string();
    }
    std::string import_args(const std::string& path, const char* password = kVaultPassword, bool remember = false) {
        return std::string(R"({"password":")") + password + R"(","path":)" + json::quote(path) +
               R"(,"remember":)" + (remember ? "true" : "false") + "}";
    }
    // A backup with connection A (secret "sa"), a key, and host keys for x and y.
    std::string make_backup() {
        put_vault(VaultState::Unlocked);
        add_connection(make_connection(kVaultA, "a"));
        set_secret(kVaultA, "sa");
        generate("k1");
        trust("x", "key-x-backup");
        trust("y", "key-y-backup");
        auto wrong = call("vault_export", R"({"password":"nope-nope","path":)" + quoted_path(tmp.path / "w") + "}");
        EXPECT_EQ(code_of(wrong), "vault.wrongPassword");
        EXPECT_FALSE(std::filesystem::exists(tmp.path / "w"));
        return export_backup();
    }
};

TEST_F(VaultCommands, BackupIntoAFreshDataFolderAdoptsIt) {
    std::string backup = make_backup();
    TempDir other;
    use_state(test_app_state(other.path));
    auto j = ok_json("vault_import", import_args(backup));
    EXPECT_EQ(j["vault"]["status"], "unlocked");
    ASSERT_EQ(j["connections"].size(), 1u);
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kVaultA}));
    EXPECT_EQ(j["vaultKeys"].size(), 1u);
    KnownHosts::Entries hosts{{"x:22", "key-x-backup"}, {"y:22", "key-y-backup"}};
    EXPECT_EQ(lock(*state->known_hosts)->entries(), hosts);
    EXPECT_EQ(KnownHosts::open(other.path / "known_hosts.json").value().entries(), hosts);
}

TEST_F(VaultCommands, BackupIntoAnOpenVaultMergesAndKeepsTrustedHostKeys) {
    std::string backup = make_backup();
    TempDir other;
    use_state(test_app_state(other.path));
    ASSERT_TRUE(lock(state->vault)->create("another-pw", vault::Remember::No).ok());
    add_connection(make_connection(kVaultB, "b"));
    set_secret(kVaultB, "sb");
    trust("x", "key-x-local");
    auto j = ok_json("vault_import", import_args(backup));
    EXPECT_EQ(j["connections"].size(), 2u);
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kVaultA, kVaultB}));
    EXPECT_EQ(lock(*state->known_hosts)->entries(),
              (KnownHosts::Entries{{"x:22", "key-x-local"}, {"y:22", "key-y-backup"}}));
    // The open vault keeps its own password.
    EXPECT_TRUE(call("vault_authorize", R"({"password":"another-pw"})").ok);
    EXPECT_EQ(code_of(call("vault_authorize", std::string(R"({"password":")") + kVaultPassword + "\"}")),
              "vault.wrongPassword");
}

TEST_F(VaultCommands, RestoreRefusals) {
    std::string backup = make_backup();
    EXPECT_EQ(code_of(call("vault_import", import_args((tmp.path / "none").string()))), "file.read");
    relock();
    EXPECT_EQ(code_of(call("vault_import", import_args(backup))), "vault.unlockBeforeRestore");
    EXPECT_EQ(code_of(call("vault_export", R"({"password":"password1","path":"/tmp/x"})")), "vault.locked");
}

// A FIFO would block the read for ever and /dev/zero would grow the buffer
// until memory runs out; both are refused before a byte is read, as are
// files above the ceilings (made sparse, so they cost nothing).
TEST_F(VaultCommands, PickedFilesMustBeRegularFilesWithinTheirCeilings) {
    put_vault(VaultState::Unlocked);
    const auto fifo = tmp.path / "picked.fifo", big_key = tmp.path / "big.key", big_backup = tmp.path / "big.bak";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(big_key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    std::filesystem::resize_file(big_key, (1u << 20) + 1);
    std::ofstream(big_backup) << "QARNBAK1";
    std::filesystem::resize_file(big_backup, (256u << 20) + 1);
    struct Row {
        const char* command;
        std::filesystem::path path;
        const char* cause;
    } rows[] = {
        {"vault_key_import", fifo, "not a regular file (a FIFO)"},
        {"vault_key_import", "/dev/zero", "not a regular file (a device)"},
        {"vault_key_import", big_key, "the file is larger than 1 MiB"},
        {"vault_import", fifo, "not a regular file (a FIFO)"},
        {"vault_import", "/dev/zero", "not a regular file (a device)"},
        {"vault_import", tmp.path, "not a regular file (a folder)"},
        {"vault_import", big_backup, "the file is larger than 256 MiB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.path.string());
        const std::string args =
            std::string(r.command) == "vault_import"
                ? import_args(r.path.string())
                : R"({"name":"k","pem":null,"path":)" + quoted_path(r.path) + R"(,"passphrase":null})";
        auto reply = call(r.command, args);
        EXPECT_EQ(code_of(reply), "file.read");
        EXPECT_NE(reply.json.find(r.cause), std::string::npos) << reply.json;
    }
}

TEST_F(VaultCommands, AdoptedBackupRemembersItsKeyInTheDesktopStore) {
    QARN_RUN_IN_KEYRING_SESSION();
    std::string backup = make_backup();
    TempDir other;
    auto keyed = [&] {
        return vault::VaultManager::with_kdf(other.path / "vault.bin",
                                             std::make_unique<vault::OsKeyStore>(vault::kKeyStoreService,
                                                                                 vault::kKeyStoreUser),
                                             vault::KdfParams{8, 1, 1});
    };
    ASSERT_TRUE(vault::OsKeyStore::init().ok());
    use_state(std::make_shared<AppState>(Store(other.path / "connections.json"),
                                         KnownHosts(other.path / "known_hosts.json"),
                                         KnownHosts(other.path / "rdp_trust.json"), keyed()));
    auto j = ok_json("vault_import", import_args(backup, kVaultPassword, true));
    EXPECT_EQ(j["vault"]["keystoreError"], nullptr);
    // A later start opens the vault with the remembered key.
    EXPECT_EQ(keyed().status(), vault::VaultStatus::Unlocked);
    ASSERT_TRUE(call("vault_lock", "{}").ok);
    EXPECT_EQ(keyed().status(), vault::VaultStatus::Locked);
}

TEST_F(VaultCommands, KeyInUseNamesTheUsersInTreeOrderWhileLocked) {
    put_vault(VaultState::Unlocked);
    Uuid key = generate("k1");
    add_connection(make_connection(kVaultB, "Zed", Protocol::Ssh, SshAuth::vault_key(key)));
    add_connection(make_connection(kC, "other", Protocol::Ssh, SshAuth::key("/k")));
    add_connection(make_connection(kVaultA, "Alpha", Protocol::Ssh, SshAuth::vault_key(key)));
    relock();
    const std::string args = R"({"keyId":")" + key.str() + R"("})";
    auto r = call("vault_key_delete", args);
    EXPECT_EQ(r.json, R"({"parts":[{"code":"key.inUse","params":{"names":"Zed, Alpha"}}]})");
    unlock();
    EXPECT_EQ(ok_json("tree_list", "{}")["vaultKeys"].size(), 1u);
    // Unknown ids are no failure once the vault is open.
    EXPECT_TRUE(call("vault_key_delete", R"({"keyId":")" + Uuid::v4().str() + R"("})").ok);
}

struct SourceCase {
    const char* name;
    const char* pem;  // JSON
    const char* path; // "missing", "latin1", "key" or "null"
    VaultState vault;
    const char* error;
};

const SourceCase kSourceCases[] = {
    {"blank_pem_no_path", R"("  \n")", "null", VaultState::Locked, "key.sourceRequired"},
    {"no_pem_missing_file", "null", "missing", VaultState::Locked, "file.read"},
    {"no_pem_not_utf8", "null", "latin1", VaultState::Unlocked, "file.read"},
    {"pem_wins_over_missing_file", "PEM", "missing", VaultState::Locked, "vault.locked"},
    {"pem_wins_missing_vault", "PEM", "missing", VaultState::Missing, "vault.missing"},
    {"file_read_when_open", "null", "key", VaultState::Unlocked, ""},
    {"pem_when_open", "PEM", "missing", VaultState::Unlocked, ""},
};

class KeyImportSource : public CommandFixture, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(KeyImportSource, SettlesTheSourceBeforeAskingTheVault) {
    const SourceCase& c = GetParam();
    std::string pem = make_key_file(tmp.path / "id");
    std::ofstream(tmp.path / "latin1") << "caf\xe9";
    put_vault(c.vault);
    std::string path = std::string(c.path) == "null" ? "null"
                       : std::string(c.path) == "key" ? quoted_path(tmp.path / "id")
                                                       : quoted_path(tmp.path / c.path);
    std::string pem_json = std::string(c.pem) == "PEM" ? json::quote(pem) : c.pem;
    auto r = call("vault_key_import",
                  R"({"name":"k","pem":)" + pem_json + R"(,"path":)" + path + R"(,"passphrase":null})");
    EXPECT_EQ(code_of(r), c.error) << r.json;
    if (r.ok) {
        EXPECT_EQ(nlohmann::json::parse(r.json)["vaultKeys"].size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyImportSource, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaultCommands, KeyExportForcesOwnerOnlyModeAndRefusesSymlinks) {
    put_vault(VaultState::Unlocked);
    Uuid key = generate("k1");
    auto target = tmp.path / "exported";
    std::ofstream(target) << "old contents that are longer than nothing";
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    auto args = [&](const std::filesystem::path& p) {
        return R"({"keyId":")" + key.str() + R"(","path":)" + quoted_path(p) + "}";
    };
    EXPECT_EQ(code_of(call("vault_key_export", args(target))), "vault.reauthRequired");
    ASSERT_TRUE(call("vault_authorize", std::string(R"({"password":")") + kVaultPassword + "\"}").ok);
    auto r = call("vault_key_export", args(target));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(mode_of(target), 0600u);
    std::string stored;
    {
        auto m = lock(state->vault);
        stored = std::string(m->unlocked().value()->key(key)->pem.view());
    }
    EXPECT_EQ(slurp(target), stored);
    EXPECT_NE(stored.find("OPENSSH PRIVATE KEY"), std::string::npos);

    auto victim = tmp.path / "victim";
    std::ofstream(victim) << "v";
    std::filesystem::create_symlink(victim, tmp.path / "link");
    EXPECT_EQ(code_of(call("vault_key_export", args(tmp.path / "link"))), "file.write");
    EXPECT_EQ(slurp(victim), "v");
}

TEST_F(VaultCommands, SecretsRevealOnlyInsideTheWindow) {
    put_vault(VaultState::Unlocked);
    auto j = ok_json("vault_set_secret", std::string(R"({"connectionId":")") + kVaultA + R"(","secret":""})");
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kVaultA}));
    const std::string reveal = std::string(R"({"connectionId":")") + kVaultA + R"("})";
    EXPECT_EQ(code_of(call("vault_reveal_secret", reveal)), "vault.reauthRequired");
    ASSERT_TRUE(call("vault_authorize", std::string(R"({"password":")") + kVaultPassword + "\"}").ok);
    EXPECT_EQ(call("vault_reveal_secret", reveal).json, R"("")");
    EXPECT_EQ(ok_json("vault_forget_secret", reveal)["savedSecrets"], nlohmann::json::array());
    EXPECT_EQ(code_of(call("vault_reveal_secret", reveal)), "vault.noSecret");
    EXPECT_EQ(code_of(call("vault_change_password", R"({"current":"x","new":"short"})")), "vault.passwordTooShort");
    EXPECT_EQ(ok_json("vault_lock", "{}")["vault"]["status"], "locked");
    EXPECT_EQ(code_of(call("vault_reveal_secret", reveal)), "vault.reauthRequired");
}

} // namespace
