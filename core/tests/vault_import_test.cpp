// Importing and generating stored keys in an open vault, with key texts
// made by ssh-keygen.
#include "vault/vault.hpp"
#include "vault_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qarn;
using namespace qarn::vault;
using namespace qarn::vault::test;

namespace {

struct KeyFixture {
    TempDir dir;
    Vault vault{dir.path / "vault.bin", Secret(std::string_view(std::string(32, 'k'))),
                Envelope::seal("correct horse", Secret(std::string_view(std::string(32, 'k'))), kCheap).take()};

    // A key made by ssh-keygen; returns its private key text.
    std::string keygen(const std::string& name, const std::string& args) {
        auto path = dir.path / name;
        std::string cmd = "ssh-keygen -q " + args + " -C 'made by ssh-keygen' -f '" + path.string() + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(path);
    }
    std::string fingerprint(const std::string& name) {
        std::string cmd = "ssh-keygen -l -E sha256 -f '" + (dir.path / name).string() + "' | cut -d' ' -f2";
        FILE* f = popen(cmd.c_str(), "r");
        char buf[256] = {};
        std::string out = fgets(buf, sizeof buf, f) != nullptr ? buf : "";
        pclose(f);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

} // namespace

TEST(VaultImportTest, StoresTheNormalisedTextAndTheToolsFingerprint) {
    KeyFixture f;
    std::string text = f.keygen("ed", "-t ed25519 -N ''");
    std::string pasted = "\n\n  " + text.substr(0, text.size() - 1); // leading blank lines, no final LF
    auto id = f.vault.import_key(" deploy ", pasted, "unused passphrase");
    ASSERT_TRUE(id.ok()) << id.error().debug();
    const StoredKey* k = f.vault.key(id.value());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->pem.view(), text);
    EXPECT_EQ(k->name, "deploy");
    EXPECT_EQ(k->meta.fingerprint, f.fingerprint("ed"));
    EXPECT_EQ(k->meta.algorithm, "ssh-ed25519");
    EXPECT_FALSE(k->meta.encrypted);
    ASSERT_TRUE(k->passphrase.has_value()); // kept as given, even for a plain key
    EXPECT_EQ(k->passphrase->view(), "unused passphrase");

    auto again = f.vault.import_key("second", text, std::nullopt);
    EXPECT_EQ(code_of(again), "vault.keyDuplicate");
    EXPECT_EQ(again.error().user()->params().at("name"), "deploy");
}

TEST(VaultImportTest, TheSameKeyInAnotherFormatIsADuplicate) {
    KeyFixture f;
    std::string openssh = f.keygen("ec", "-t ecdsa -b 256 -N ''");
    std::filesystem::copy_file(f.dir.path / "ec", f.dir.path / "ec8");
    std::string cmd = "ssh-keygen -q -p -N '' -P '' -m PKCS8 -f '" + (f.dir.path / "ec8").string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string pkcs8 = slurp(f.dir.path / "ec8");
    ASSERT_NE(pkcs8, openssh);
    ASSERT_TRUE(f.vault.import_key("ec", openssh, std::nullopt).ok());
    auto dup = f.vault.import_key("ec pkcs8", pkcs8, std::nullopt);
    EXPECT_EQ(code_of(dup), "vault.keyDuplicate");
}

TEST(VaultImportTest, RefusalsComeInTheirOrder) {
    KeyFixture f;
    std::string encrypted = f.keygen("enc", "-t ed25519 -N 'key pass'");
    EXPECT_EQ(code_of(f.vault.import_key("k", encrypted, "")), "key.passphraseRequired");
    EXPECT_EQ(code_of(f.vault.import_key("k", encrypted, std::nullopt)), "key.passphraseRequired");
    EXPECT_EQ(code_of(f.vault.import_key("k", encrypted, "wrong")), "key.invalid");
    // A blank name is looked at after the key text.
    EXPECT_EQ(code_of(f.vault.import_key("   ", "not a key", std::nullopt)), "key.invalid");
    EXPECT_EQ(code_of(f.vault.import_key("   ", encrypted, "key pass")), "vault.keyNameRequired");
    auto ok = f.vault.import_key("k", encrypted, "key pass");
    ASSERT_TRUE(ok.ok()) << ok.error().debug();
    EXPECT_TRUE(f.vault.key(ok.value())->meta.encrypted);
    EXPECT_EQ(f.vault.keys().size(), 1u);
}

TEST(VaultImportTest, GeneratedKeysAreStoredWithoutPassphrase) {
    KeyFixture f;
    auto id = f.vault.generate_key("fresh", "me@host");
    ASSERT_TRUE(id.ok()) << id.error().debug();
    const StoredKey* k = f.vault.key(id.value());
    EXPECT_FALSE(k->passphrase.has_value());
    EXPECT_EQ(k->meta.algorithm, "ssh-ed25519");
    EXPECT_EQ(k->pem.view().substr(0, 35), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(k->meta.public_key.substr(k->meta.public_key.size() - 8), " me@host");
    EXPECT_EQ(code_of(f.vault.generate_key(" ", "c")), "vault.keyNameRequired");
    // What was generated reopens from the file.
    auto reopened = Vault::open(f.vault.path(), password_source("correct horse"));
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->key(id.value())->pem, k->pem);
}
