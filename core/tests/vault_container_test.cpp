// The vault container: derivation against the argon2 tool, header checks,
// tampering, lengths and the two body forms.
#include "model/model_json.hpp"
#include "vault/body.hpp"
#include "vault/container.hpp"
#include "vault/vault.hpp"
#include "vault_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

using namespace qarn;
using namespace qarn::vault;
using namespace qarn::vault::test;

namespace {

// Two lower-case digits for each byte, high half first, to match the raw output of the argon2
// tool; a 32-byte key gives 64 characters.
std::string hex(const Secret& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += d[s.data()[i] >> 4];
        out += d[s.data()[i] & 15];
    }
    return out;
}

// The reference: the argon2 command-line tool over the same inputs.
std::string argon2_cli(const std::string& password, const std::string& salt, const KdfParams& p) {
    // Password and salt stand between single quotes in a shell command, so a row must not contain
    // a single quote. printf with '%s' adds no newline, which would otherwise become part of the
    // password, and does not interpret backslashes in it. The -k option takes the memory in KiB,
    // the unit of m_cost.
    std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt + "' -id -v 13 -t " +
                      std::to_string(p.t_cost) + " -k " + std::to_string(p.m_cost) + " -p " + std::to_string(p.p_cost) +
                      " -l 32 -r";
    FILE* f = popen(cmd.c_str(), "r");
    // Failures come back as text that is no hex key, so the comparison in the test fails and shows
    // the reason.
    if (f == nullptr) return "popen failed";
    char buf[256] = {};
    std::string out = fgets(buf, sizeof buf, f) != nullptr ? buf : "";
    pclose(f);
    // The tool ends its line with a newline, which the hex of the derived key does not have.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Copies 16 bytes whatever the length of the view, so the caller must pass at least 16.
std::array<std::uint8_t, 16> salt_of(std::string_view s) {
    std::array<std::uint8_t, 16> a{};
    std::copy_n(s.begin(), 16, a.begin());
    return a;
}

// A real vault file with one secret, sealed under "correct horse" at cheap costs.
struct SealedVault {
    // Declared before the path because members are initialized in order and the path is built from
    // the directory.
    TempDir dir;
    std::filesystem::path path = dir.path / "vault.bin";
    std::string bytes;
    Uuid id = Uuid::v4();
    SealedVault() {
        // A fixed data key, 0, 7, 14 and so on up to 31 * 7 = 217, which still fits a byte. The
        // password does not encrypt the body directly: it protects this key in the envelope, and
        // the key encrypts the body.
        Secret key(32);
        for (std::size_t i = 0; i < key.size(); ++i)
            key.data()[i] = static_cast<std::uint8_t>(i * 7);
        // The envelope has to be sealed before the key is moved into the Vault below.
        auto env = Envelope::seal("correct horse", key, kCheap);
        EXPECT_TRUE(env.ok());
        SecretMap secrets;
        secrets.emplace(id, Secret(std::string_view("s3cret")));
        Vault v(path, std::move(key), env.value(), std::move(secrets));
        EXPECT_TRUE(v.save().ok());
        bytes = slurp(path);
    }
    Result<Vault> open_with(std::string_view bytes_on_disk, std::string_view password = "correct horse") {
        // Overwrites the file of this vault, so a later save or slurp of the path works on these
        // bytes and no longer on the original ones.
        spit(path, bytes_on_disk);
        return Vault::open(path, password_source(password));
    }
};

// Little-endian, the order of the cost fields in the header: 1048576 (0x100000) is written as 00
// 00 10 00.
void put_u32(std::string& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<char>(v >> (8 * i));
}

} // namespace

struct DeriveRow {
    const char* name;
    std::string password;
    KdfParams params;
};

class DeriveTest : public ::testing::TestWithParam<DeriveRow> {};

// Both sides get the same 16-byte salt and the same costs, and the raw keys are compared, so any
// difference in variant, version, units or output length shows up here.
TEST_P(DeriveTest, MatchesTheArgon2Tool) {
    const auto& row = GetParam();
    const std::string salt = "0123456789abcdef";
    auto key = derive(row.password, salt_of(salt), row.params);
    ASSERT_TRUE(key.ok()) << key.error().debug();
    EXPECT_EQ(hex(key.value()), argon2_cli(row.password, salt, row.params));
}

// The costs are given as memory in KiB, passes, lanes: {256, 2, 4} is 256 KiB, 2 passes and 4
// lanes. The accented password checks that its UTF-8 bytes go in unchanged. The row name becomes
// part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Costs, DeriveTest,
                         ::testing::Values(DeriveRow{"Cheap", "correct horse", {8, 1, 1}},
                                           DeriveRow{"FourLanes", "correct horse", {256, 2, 4}},
                                           DeriveRow{"Accented", "p\xc3\xa4ssw\xc3\xb6rd\xc3\xa9\xc3\xa8", {64, 3, 2}},
                                           DeriveRow{"StartupCosts", "correct horse battery", KdfParams::startup()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VaultContainerTest, InvalidArgon2CostsGiveCryptoFailedWithTheLibraryText) {
    // Two lanes need at least 16 KiB and only 8 are given. The library refuses this itself, and
    // its message is kept as the cause under the vault's own error code.
    auto key = derive("pw", salt_of("0123456789abcdef"), {8, 1, 2});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(code_of(key), "vault.cryptoFailed");
    ASSERT_NE(key.error().cause(), nullptr);
    EXPECT_EQ(key.error().cause()->display(), "Memory cost is too small");
}

// One change to a sealed file: the byte at the offset is XORed with the mask, so a mask of 0
// leaves the file as it was.
struct TamperRow {
    const char* name;
    std::size_t offset; // from the end when negative offsets are needed: see kFromEnd
    std::uint8_t mask;
    const char* expected;
};
// The largest size_t stands for the last byte, whose offset depends on the length of the body and
// is worked out in the test.
constexpr std::size_t kLastByte = static_cast<std::size_t>(-1);

class VaultTamperTest : public ::testing::TestWithParam<TamperRow> {};

// The rows follow the file layout: magic 0..7, salt 8..23, three costs from 24, wrap nonce 36..59,
// wrapped key with its tag 60..107, body nonce 108..131, body from 132. Damage to the salt, the
// wrap or an in-range cost makes unwrapping fail, which looks just like a wrong password. Damage
// from 108 on leaves the key readable, so it is reported as decryptFailed.
TEST_P(VaultTamperTest, GivesItsKey) {
    const auto& row = GetParam();
    SealedVault v;
    std::string b = v.bytes;
    std::size_t off = row.offset == kLastByte ? b.size() - 1 : row.offset;
    // XOR works on the stored value, not in its place: t_cost 1 with mask 0x01 becomes 0 and is
    // out of range, while mask 0x02 makes it 3, which is allowed but derives another key.
    b[off] = static_cast<char>(b[off] ^ row.mask);
    EXPECT_EQ(code_of(v.open_with(b)), row.expected);
}

// Costs at cheap values: m_cost 8, t_cost 1, p_cost 1.
INSTANTIATE_TEST_SUITE_P(
    Offsets, VaultTamperTest,
    ::testing::Values(TamperRow{"Untouched", 0, 0, "ok"}, TamperRow{"Magic", 0, 0x01, "vault.badFile"},
                      TamperRow{"MagicLast", 7, 0x01, "vault.badFile"},
                      TamperRow{"Salt", 8, 0x01, "vault.wrongPassword"},
                      TamperRow{"SaltLast", 23, 0x80, "vault.wrongPassword"},
                      TamperRow{"MCostInRange", 24, 0x01, "vault.wrongPassword"}, // 9 KiB
                      TamperRow{"MCostOutOfRange", 26, 0x20, "vault.badKdf"},     // 2,097,160 KiB
                      TamperRow{"TCostZero", 28, 0x01, "vault.badKdf"},
                      TamperRow{"TCostInRange", 28, 0x02, "vault.wrongPassword"}, // 3 passes
                      TamperRow{"PCostNine", 32, 0x08, "vault.badKdf"},
                      TamperRow{"PCostTooManyForMemory", 32, 0x02, "vault.cryptoFailed"}, // 3 lanes, 8 KiB
                      TamperRow{"WrapNonce", 36, 0x01, "vault.wrongPassword"},
                      TamperRow{"WrappedKey", 60, 0x01, "vault.wrongPassword"},
                      TamperRow{"WrapTag", 107, 0x01, "vault.wrongPassword"},
                      TamperRow{"BodyNonce", 108, 0x01, "vault.decryptFailed"},
                      TamperRow{"BodyNonceLast", 131, 0x01, "vault.decryptFailed"},
                      TamperRow{"Body", 132, 0x01, "vault.decryptFailed"},
                      TamperRow{"BodyTag", kLastByte, 0x01, "vault.decryptFailed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VaultContainerTest, WrongPasswordIsNotADamagedFile) {
    SealedVault v;
    // The file is whole and only the last letter of the password differs, so the failure comes
    // from unwrapping the key.
    EXPECT_EQ(code_of(v.open_with(v.bytes, "correct horsf")), "vault.wrongPassword");
}

// The header with the body nonce ends at 132. A file of exactly that length has no body and is
// refused as malformed; one more byte is enough to reach decryption. Lengths 147 and 148 leave 15
// and 16 sealed bytes, and neither count may be taken for a valid body or read out of bounds.
TEST(VaultContainerTest, LengthsAroundTheBodyOffset) {
    SealedVault v;
    struct Row {
        std::size_t length;
        const char* expected;
    };
    for (Row row :
         {Row{0, "vault.badFile"}, Row{131, "vault.badFile"}, Row{132, "vault.badFile"},
          Row{133, "vault.decryptFailed"}, Row{147, "vault.decryptFailed"}, Row{148, "vault.decryptFailed"}}) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(code_of(v.open_with(v.bytes.substr(0, row.length))), row.expected);
    }
}

// The reader accepts 8 to 1048576 KiB, 1 to 10 passes and 1 to 8 lanes, and the rows sit on these
// limits and one step outside them. It does not derive a key, so the largest costs take no time or
// memory here, and {8, 1, 2} is accepted although Argon2 itself would refuse it.
TEST(VaultContainerTest, CostRangesOfTheReader) {
    SealedVault v;
    struct Row {
        KdfParams p;
        const char* expected;
    };
    for (Row row :
         {Row{{1048576, 10, 8}, "ok"}, Row{{8, 1, 1}, "ok"}, Row{{8, 1, 2}, "ok"}, Row{{1048577, 1, 1}, "vault.badKdf"},
          Row{{7, 1, 1}, "vault.badKdf"}, Row{{8, 0, 1}, "vault.badKdf"}, Row{{8, 11, 1}, "vault.badKdf"},
          Row{{64, 1, 0}, "vault.badKdf"}, Row{{64, 1, 9}, "vault.badKdf"}}) {
        SCOPED_TRACE(std::to_string(row.p.m_cost) + "/" + std::to_string(row.p.t_cost) + "/" +
                     std::to_string(row.p.p_cost));
        // A fresh copy for each row, so costs written by one row do not carry over to the next.
        std::string b = v.bytes;
        put_u32(b, 24, row.p.m_cost);
        put_u32(b, 28, row.p.t_cost);
        put_u32(b, 32, row.p.p_cost);
        auto c = read_container(b, ContainerKind::Vault);
        EXPECT_EQ(code_of(c), row.expected);
        if (c.ok()) {
            // Reading back the same three numbers shows that offsets 24, 28 and 32 and the byte
            // order agree with the reader.
            EXPECT_EQ(c.value().envelope.params, row.p);
        }
    }
    // In range, but Argon2 needs 8 KiB per lane.
    std::string b = v.bytes;
    // Only the lanes change and the memory stays at 8 KiB, so the reader lets the header through
    // and the failure comes from the derivation when the vault is opened.
    put_u32(b, 32, 2);
    EXPECT_EQ(code_of(v.open_with(b)), "vault.cryptoFailed");
}

TEST(VaultContainerTest, ABackupIsNoVaultAndAVaultIsNoBackup) {
    SealedVault v;
    std::string as_backup = v.bytes;
    // Both magics are 8 bytes long, so replacing one with the other moves nothing else in the
    // file.
    as_backup.replace(0, 8, "QARNBAK1");
    EXPECT_EQ(code_of(v.open_with(as_backup)), "vault.badFile");
    // The kind asked for, not the content of the file, picks the prefix of the error code.
    EXPECT_EQ(code_of(read_container(v.bytes, ContainerKind::Backup)), "backup.badFile");
    // The right magic with an empty body: the length rule of the vault holds for backups too.
    EXPECT_EQ(code_of(read_container(v.bytes.substr(0, 132).replace(0, 8, "QARNBAK1"), ContainerKind::Backup)),
              "backup.badFile");
    // Reading checks the layout and decrypts nothing, so the swapped magic passes here even though
    // the magic is part of the data the body authenticates.
    EXPECT_TRUE(read_container(as_backup, ContainerKind::Backup).ok());
}

// A save encrypts the body again under the same data key, so the first 108 bytes, with the salt,
// the costs and the wrapped key, stay as they are and the password is not needed again. The
// 24-byte body nonce must change each time, because two bodies under one key and one nonce would
// break the encryption.
TEST(VaultContainerTest, SavesKeepTheHeaderAndDrawAFreshBodyNonce) {
    SealedVault v;
    auto opened = Vault::open(v.path, password_source("correct horse"));
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->save().ok());
    std::string second = slurp(v.path);
    EXPECT_EQ(second.substr(0, 108), v.bytes.substr(0, 108));
    EXPECT_NE(second.substr(108, 24), v.bytes.substr(108, 24));
    EXPECT_EQ(second.substr(0, 8), "QARNVLT2");
    // The value is read from the vault that did the saving, so this shows that save() does not use
    // up or clear the secrets in memory.
    ASSERT_TRUE(opened->get(v.id).has_value());
    EXPECT_EQ(opened->get(v.id)->view(), "s3cret");
}

TEST(VaultContainerTest, AuthenticatedDataSlices) {
    // The wrap authenticates exactly bytes 8..59 and the body 0..107: a
    // container re-sealed by hand over those slices opens.
    SealedVault v;
    auto c = read_container(v.bytes, ContainerKind::Vault);
    ASSERT_TRUE(c.ok());
    auto aad = c->envelope.wrap_aad();
    // The 52 bytes are 16 of salt, 12 of costs and 24 of wrap nonce. The magic is not among them.
    EXPECT_EQ(std::string(aad.begin(), aad.end()), v.bytes.substr(8, 52));
    auto header = c->envelope.header(format::kVaultMagic);
    // These 108 bytes are the magic (8), the slice above (52) and the wrapped key with its tag
    // (48). Any change to their order or size makes existing files impossible to open.
    EXPECT_EQ(std::string(header.begin(), header.end()), v.bytes.substr(0, 108));
    // The reader must hand the same header bytes to the body's decryption, or the tag would not
    // match.
    EXPECT_EQ(std::string(c->sealed.aad.begin(), c->sealed.aad.end()), v.bytes.substr(0, 108));
}

// ---- bodies --------------------------------------------------------------

struct BodyRow {
    const char* name;
    std::string body;
    const char* expected;
    // Compared only when the body is accepted, so rows that expect an error leave it at 0.
    std::size_t secrets = 0;
};

class VaultBodyTest : public ::testing::TestWithParam<BodyRow> {};

// The reader gets the decrypted text directly, so the rows need no container, key or password.
TEST_P(VaultBodyTest, ReadsOrRefuses) {
    const auto& row = GetParam();
    auto data = read_vault_data(Secret(std::string_view(row.body)));
    EXPECT_EQ(code_of(data), row.expected) << (data.ok() ? "" : data.error().debug());
    if (data.ok()) {
        EXPECT_EQ(data->secrets.size(), row.secrets);
    }
}

const std::string kId = "0d9e2f1c-5a3b-4c7d-8e9f-a0b1c2d3e4f5";
// A complete metadata object. The key rows share it, so that a refusal or a success depends on the
// member the row is about.
const std::string kMeta =
    R"({"algorithm":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA","encrypted":false})";

// A body with a "secrets" member is read in the current form, and otherwise as the legacy form, a
// flat map from id to password. That is why "{}" is a valid empty vault while {"keys":{}} is
// refused. Duplicates are compared as UUIDs and not as text, so one id in lower and upper case
// counts twice. A missing passphrase is accepted, but a missing meta is not.
INSTANTIATE_TEST_SUITE_P(
    Forms, VaultBodyTest,
    ::testing::Values(
        BodyRow{"EmptyObjectIsAnEmptyLegacyBody", "{}", "ok"}, BodyRow{"EmptySecrets", R"({"secrets":{}})", "ok"},
        BodyRow{"Current", R"({"secrets":{")" + kId + R"(":"pw"},"keys":{}})", "ok", 1},
        BodyRow{"UnknownMembersIgnored", R"({"x":[1],"secrets":{")" + kId + R"(":"pw"}})", "ok", 1},
        BodyRow{"Legacy", R"({")" + kId + R"(":"pw","1d9e2f1c-5a3b-4c7d-8e9f-a0b1c2d3e4f5":""})", "ok", 2},
        BodyRow{"KeysWithoutSecrets", R"({"keys":{}})", "vault.badFile"},
        BodyRow{"DuplicateMember", R"({"secrets":{},"secrets":{}})", "vault.badFile"},
        BodyRow{"DuplicateSecret", R"({"secrets":{")" + kId + R"(":"a",")" + kId + R"(":"b"}})", "vault.badFile"},
        BodyRow{"SameIdTwoSpellings",
                R"({"secrets":{")" + kId + R"(":"a","0D9E2F1C-5A3B-4C7D-8E9F-A0B1C2D3E4F5":"b"}})", "vault.badFile"},
        BodyRow{"DuplicateInLegacy", R"({")" + kId + R"(":"a",")" + kId + R"(":"b"})", "vault.badFile"},
        BodyRow{"SecretNotAString", R"({"secrets":{")" + kId + R"(":1}})", "vault.badFile"},
        BodyRow{"KeyWithoutMeta", R"({"secrets":{},"keys":{")" + kId + R"(":{"name":"n","pem":"p"}}})",
                "vault.badFile"},
        BodyRow{"KeyWithoutPassphraseMember",
                R"({"secrets":{},"keys":{")" + kId + R"(":{"name":"n","pem":"p","meta":)" + kMeta + "}}}", "ok"},
        BodyRow{"NotJson", "{", "vault.badFile"}, BodyRow{"NotAnObject", "[]", "vault.badFile"}),
    [](const auto& info) { return std::string(info.param.name); });

// A legacy file is made by hand from the envelope of a real vault, opened, saved and decrypted
// again. Opening converts it in memory only; the file changes its form with the save.
TEST(VaultBodyTest, LegacyBodyOpensAndTheNextSaveWritesTheCurrentForm) {
    SealedVault v;
    auto c = read_container(v.bytes, ContainerKind::Vault);
    ASSERT_TRUE(c.ok());
    // The data key is needed twice: to seal the legacy body, and after the save to decrypt the new
    // one. The second use works because saving keeps the key.
    auto key = c->envelope.unwrap_key("correct horse");
    ASSERT_TRUE(key.ok());
    std::string legacy = R"({")" + kId + R"(":"old pw"})";
    // With the envelope reused as it is, the password "correct horse" still opens the new file.
    auto sealed = seal_file(format::kVaultMagic, c->envelope, key.value(), Secret(std::string_view(legacy)));
    ASSERT_TRUE(sealed.ok());
    auto opened = v.open_with(sealed.value());
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EXPECT_EQ(opened->ids().size(), 1u);
    EXPECT_EQ(opened->get(*Uuid::parse(kId))->view(), "old pw");
    EXPECT_TRUE(opened->keys().empty());

    ASSERT_TRUE(opened->save().ok());
    std::string saved = slurp(v.path);
    auto reread = read_container(saved, ContainerKind::Vault);
    ASSERT_TRUE(reread.ok());
    auto plain = reread->sealed.decrypt(key.value());
    ASSERT_TRUE(plain.ok());
    // The exact text shows that "keys" is written even when it is empty, so the next read finds
    // the current form.
    EXPECT_EQ(plain->view(), R"({"secrets":{")" + kId + R"(":"old pw"},"keys":{}})");
}

// Without "secrets" the body goes to the legacy reader, which takes "keys" for an id. Its error is
// kept as the cause below the general badFile.
TEST(VaultBodyTest, BadBodyCarriesTheLegacyReadersError) {
    auto data = read_vault_data(Secret(std::string_view(R"({"keys":{}})")));
    ASSERT_FALSE(data.ok());
    ASSERT_NE(data.error().cause(), nullptr);
    EXPECT_EQ(data.error().cause()->display(), "invalid value: string \"keys\", expected a UUID");
}

// The text is compared byte for byte, so member order, escapes and the null of a missing
// passphrase are all fixed.
TEST(VaultBodyTest, WriterOutputIsExact) {
    SecretMap secrets;
    Uuid b = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000000");
    Uuid a = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000000");
    secrets.emplace(b, Secret(std::string_view("q\"\\\n\x01\xff/\xc3\xa9")));
    // Put in after the other id although it sorts first; the output has it first, so the order of
    // insertion has no effect.
    secrets.emplace(a, Secret(std::string_view("")));
    KeyMap keys;
    keys.emplace(a, StoredKey{"k",
                              Secret(std::string_view("PEM\n")),
                              Secret(std::string_view("pp")),
                              {"ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", true}});
    // No passphrase is written as null and read back as an empty optional, which keeps it apart
    // from a passphrase that is an empty string.
    keys.emplace(
        b, StoredKey{"l", Secret(std::string_view("P2\n")), std::nullopt, {"ssh-rsa", "SHA256:y", "ssh-rsa B", false}});
    Secret body = write_vault_data(secrets, keys);
    EXPECT_EQ(
        body.view(),
        R"({"secrets":{"aaaaaaaa-0000-4000-8000-000000000000":"","bbbbbbbb-0000-4000-8000-000000000000":"q\"\\\n\u0001�/é"},)"
        R"("keys":{"aaaaaaaa-0000-4000-8000-000000000000":{"name":"k","pem":"PEM\n","passphrase":"pp","meta":{"algorithm":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA","encrypted":true}},)"
        R"("bbbbbbbb-0000-4000-8000-000000000000":{"name":"l","pem":"P2\n","passphrase":null,"meta":{"algorithm":"ssh-rsa","fingerprint":"SHA256:y","publicKey":"ssh-rsa B","encrypted":false}}}})");
    auto back = read_vault_data(body);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->keys.at(a).passphrase->view(), "pp");
    EXPECT_FALSE(back->keys.at(b).passphrase.has_value());
    EXPECT_EQ(back->keys.at(b).meta.algorithm, "ssh-rsa");
    // The replacement is permanent: 0xff comes back as the three bytes ef bf bd, so a secret that
    // is not valid UTF-8 does not survive a round trip unchanged.
    EXPECT_EQ(back->secrets.at(b).view(), "q\"\\\n\x01\xef\xbf\xbd/\xc3\xa9");
}

// First a full backup is written and read back, then bodies with one defect each are refused.
TEST(VaultBodyTest, BackupBodyRoundTripAndRequiredMembers) {
    SecretMap secrets;
    secrets.emplace(*Uuid::parse(kId), Secret(std::string_view("pw")));
    KnownHostsMap hosts{{"example.org:22", "ssh-ed25519 AAAAhost"}, {"a.example:2222", "ssh-rsa AAAA"}};
    Tree tree;
    tree.folders.push_back({*Uuid::parse("f0000000-0000-4000-8000-000000000000"), std::nullopt, "Servers"});
    Connection c;
    c.id = *Uuid::parse(kId);
    // The connection points at the folder made above, so the comparison of the trees covers the
    // link between them as well.
    c.folder_id = tree.folders[0].id;
    c.name = "web";
    c.host = "web.example";
    c.port = 22;
    c.username = "root";
    tree.connections.push_back(c);
    Secret body = write_backup(tree, hosts, secrets, {});
    const std::string tree_text = json::dump_compact(tree_json(tree));
    // The lengths are those of the literals: 8 characters for the opening brace with "tree" and
    // its colon, then the tree, then 14 for the comma with "knownHosts" and its colon. This pins
    // the tree as the first member, in the same compact text that tree_json gives.
    EXPECT_EQ(body.view().substr(0, 8 + tree_text.size() + 14), R"({"tree":)" + tree_text + R"(,"knownHosts":)");
    auto back = read_backup(body);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(back->tree, tree);
    EXPECT_EQ(back->known_hosts, hosts);
    EXPECT_EQ(back->secrets.size(), 1u);

    // In order: no knownHosts, no tree, no secrets, a tree without connections, a second tree, and
    // a legacy body. Unlike a vault, a backup has no legacy form to fall back on, so the last row
    // must be refused.
    for (const std::string& bad : std::vector<std::string>{
             R"({"tree":{"folders":[],"connections":[]},"secrets":{}})", R"({"knownHosts":{},"secrets":{}})",
             R"({"tree":{"folders":[],"connections":[]},"knownHosts":{}})",
             R"({"tree":{"folders":[]},"knownHosts":{},"secrets":{}})",
             R"({"tree":{"folders":[],"connections":[]},"knownHosts":{},"secrets":{},"tree":{}})",
             R"({")" + kId + R"(":"legacy is no backup"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(code_of(read_backup(Secret(std::string_view(bad)))), "backup.badFile");
    }
}
