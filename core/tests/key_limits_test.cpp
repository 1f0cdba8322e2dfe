// Key files that state ruinous derivation costs, and key files that are no
// regular files: every one is refused at once, before anything is derived
// or read, with a cause that says why. The hostile keys are built here byte
// by byte (no tool writes such costs); the PKCS#8 ones by `openssl asn1parse
// -genconf`, which encodes the structure without deriving anything.
#include "keys/keys.hpp"
#include "ssh/auth.hpp"
#include "ssh/credential.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

using namespace qarn;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPass = "pass";

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<std::uint8_t>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string pem(std::string_view label, std::string_view body) {
    std::string b64 = base64(body), out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

// An OpenSSH key container whose private section is never reached.
std::string openssh_key(std::string_view cipher, std::uint32_t rounds) {
    std::string body("openssh-key-v1\0", 15);
    body += str(cipher) + str("bcrypt") + str(str(std::string(16, 's')) + u32(rounds)) + u32(1);
    body += str(str("ssh-ed25519") + str(std::string(32, 'p')));
    body += str(std::string(64, 'x'));
    if (cipher.find("gcm@") != std::string_view::npos) body += std::string(16, 't'); // the AEAD tag
    return pem("OPENSSH PRIVATE KEY", body);
}

std::string ppk_key(std::uint64_t memory, std::uint64_t passes, std::uint64_t lanes) {
    const std::string pub = base64(str("ssh-ed25519") + str(std::string(32, 'p')));
    return "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: hostile\nPublic-Lines: 1\n" + pub +
           "\nKey-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(memory) +
           "\nArgon2-Passes: " + std::to_string(passes) + "\nArgon2-Parallelism: " + std::to_string(lanes) +
           "\nArgon2-Salt: 00112233445566778899aabbccddeeff\nPrivate-Lines: 1\n" + base64(std::string(48, 'c')) +
           "\nPrivate-MAC: " + std::string(64, '0') + "\n";
}

// An "ENCRYPTED PRIVATE KEY" block with the given key-derivation section
// (in `openssl asn1parse -genconf` syntax), made by openssl.
std::string pkcs8_key(const std::string& scheme_section) {
    test::TempDir dir;
    std::ofstream(dir.path / "conf") << "asn1=SEQUENCE:epki\n[epki]\nalg=SEQUENCE:alg\n"
                                        "data=FORMAT:HEX,OCTETSTRING:00112233445566778899aabbccddeeff\n"
                                     << scheme_section;
    const std::string cmd = "openssl asn1parse -genconf '" + (dir.path / "conf").string() + "' -out '" +
                            (dir.path / "der").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "openssl asn1parse failed";
    return pem("ENCRYPTED PRIVATE KEY", test::slurp(dir.path / "der"));
}

std::string pbkdf2_key(std::string_view iterations) {
    return pkcs8_key("[alg]\noid=OID:1.2.840.113549.1.5.13\np=SEQUENCE:pbes2\n"
                     "[pbes2]\nkdf=SEQUENCE:kdf\nenc=SEQUENCE:enc\n"
                     "[kdf]\noid=OID:1.2.840.113549.1.5.12\np=SEQUENCE:pbkdf2\n"
                     "[pbkdf2]\nsalt=FORMAT:HEX,OCTETSTRING:0011223344556677\niter=INTEGER:" +
                     std::string(iterations) +
                     "\nprf=SEQUENCE:prf\n[prf]\noid=OID:1.2.840.113549.2.9\nnull=NULL\n"
                     "[enc]\noid=OID:2.16.840.1.101.3.4.1.42\n"
                     "iv=FORMAT:HEX,OCTETSTRING:00112233445566778899aabbccddeeff\n");
}

std::string scrypt_key(std::string_view n, std::string_view r, std::string_view p) {
    return pkcs8_key("[alg]\noid=OID:1.2.840.113549.1.5.13\np=SEQUENCE:pbes2\n"
                     "[pbes2]\nkdf=SEQUENCE:kdf\nenc=SEQUENCE:enc\n"
                     "[kdf]\noid=OID:1.3.6.1.4.1.11591.4.11\np=SEQUENCE:scrypt\n"
                     "[scrypt]\nsalt=FORMAT:HEX,OCTETSTRING:0011223344556677\nn=INTEGER:" +
                     std::string(n) + "\nr=INTEGER:" + std::string(r) + "\np=INTEGER:" + std::string(p) +
                     "\n[enc]\noid=OID:2.16.840.1.101.3.4.1.42\n"
                     "iv=FORMAT:HEX,OCTETSTRING:00112233445566778899aabbccddeeff\n");
}

// pbeWithSHAAnd3-KeyTripleDES-CBC (PKCS#12), whose parameters are a salt
// and an iteration count.
std::string pkcs12_pbe_key(std::string_view iterations) {
    return pkcs8_key("[alg]\noid=OID:1.2.840.113549.1.12.1.3\np=SEQUENCE:pbe\n"
                     "[pbe]\nsalt=FORMAT:HEX,OCTETSTRING:0011223344556677\niter=INTEGER:" +
                     std::string(iterations) + "\n");
}

std::string code_of(const AnyError& e) { return e.user() ? e.user()->code() : "(text)"; }

struct CostRow {
    const char* name;
    std::string text;
    const char* cause; // found in the chain's text
};

} // namespace

TEST(KeyLimitsTest, CostsAboveTheCeilingsAreRefusedBeforeDeriving) {
    const CostRow rows[] = {
        {"bcrypt rounds 0xFFFFFFFF", openssh_key("aes256-ctr", 0xFFFFFFFFu),
         "OpenSSH private key: the key asks for 4294967295 bcrypt rounds; at most 100 are accepted"},
        {"bcrypt rounds one over", openssh_key("aes256-gcm@openssh.com", 101), "101 bcrypt rounds"},
        {"Argon2 passes 4294967295", ppk_key(8192, 4294967295u, 1), "(4294967295 passes)"},
        {"Argon2 memory 4 TiB", ppk_key(4294967295u, 1, 1), "4294967295 KiB of Argon2 memory; at most 524288"},
        {"Argon2 memory one over 512 MiB", ppk_key(524289, 1, 1), "524289 KiB of Argon2 memory"},
        {"Argon2 1 GiB over 10 passes, 1 lane", ppk_key(1048576, 10, 1), "1048576 KiB of Argon2 memory"},
        {"Argon2 255 lanes", ppk_key(8192, 1, 255), "255 Argon2 lanes; at most 8"},
        {"Argon2 8 MiB over 65 passes", ppk_key(8192, 65, 1), "(65 passes); at most 524288"},
        {"PBKDF2 4294967295 iterations", pbkdf2_key("4294967295"),
         "encrypted PKCS#8 key: the key asks for 4294967295 PBKDF2 iterations; at most 2000000"},
        {"PBKDF2 iterations beyond 64 bits", pbkdf2_key("0x1000000000000000000"), "not a usable number"},
        {"PBKDF2 negative iterations", pbkdf2_key("-5"), "not a usable number"},
        {"scrypt N 2^40", scrypt_key("1099511627776", "8", "1"), "scrypt N=1099511627776, r=8, p=1"},
        {"scrypt p 2^30", scrypt_key("16384", "8", "1073741824"), "p=1073741824; at most N*r*p = 2097152"},
        {"PKCS#12 PBE 4294967295 iterations", pkcs12_pbe_key("4294967295"), "4294967295 PBKDF2 iterations"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(keys::is_encrypted(r.text));
        const auto started = std::chrono::steady_clock::now();
        auto inspected = keys::inspect(r.text, kPass);
        // An import runs on the GUI thread: the refusal must come at once.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ASSERT_FALSE(inspected.ok());
        EXPECT_EQ(code_of(inspected.error()), "key.invalid");
        EXPECT_NE(test::chain_text(inspected.error()).find(r.cause), std::string::npos)
            << test::chain_text(inspected.error());
        // Without a passphrase nothing is derived either way.
        auto bare = keys::inspect(r.text, std::nullopt);
        ASSERT_FALSE(bare.ok());
        EXPECT_EQ(code_of(bare.error()), "key.passphraseRequired");
        // Login decodes through the same door.
        auto login = keys::login_key_text(r.text, kPass);
        ASSERT_FALSE(login.ok());
        EXPECT_NE(test::chain_text(login.error()).find(r.cause), std::string::npos);
    }
}

TEST(KeyLimitsTest, AnOpensshCipherWeDoNotKnowCountsAsEncrypted) {
    const std::string key = openssh_key("aes512-imaginary@example.com", 16);
    EXPECT_TRUE(keys::is_encrypted(key));
    auto bare = keys::inspect(key, std::nullopt);
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(code_of(bare.error()), "key.passphraseRequired");
    auto with_pass = keys::inspect(key, kPass);
    ASSERT_FALSE(with_pass.ok());
    EXPECT_EQ(code_of(with_pass.error()), "key.invalid");
    EXPECT_NE(test::chain_text(with_pass.error()).find("unsupported cipher \"aes512-imaginary@example.com\""),
              std::string::npos);
    // "none" stays the only cipher that is not encryption.
    EXPECT_FALSE(keys::is_encrypted(openssh_key("none", 16)));
}

TEST(KeyLimitsTest, LoginWithAKeyFileRefusesHostileFilesAtOnce) {
    test::TempDir dir;
    const fs::path fifo = dir.path / "key.fifo", big = dir.path / "big.key", costly = dir.path / "costly.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::spit(big, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    fs::resize_file(big, keys::kMaxKeyFileBytes + 1); // sparse: cheap to make
    test::spit(costly, openssh_key("aes256-ctr", 0xFFFFFFFFu));
    struct Row {
        fs::path path;
        const char* cause;
    } rows[] = {
        {fifo, "not a regular file (a FIFO)"},       {"/dev/zero", "not a regular file (a device)"},
        {dir.path, "not a regular file (a folder)"}, {big, "the file is larger than 1 MiB"},
        {costly, "4294967295 bcrypt rounds"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.string());
        auto key = ssh::login_key(SshCredential::key_file(r.path.string(), std::string(kPass)));
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(code_of(key.error()), "ssh.loadKey");
        EXPECT_NE(test::chain_text(key.error()).find(r.cause), std::string::npos) << test::chain_text(key.error());
    }
}
