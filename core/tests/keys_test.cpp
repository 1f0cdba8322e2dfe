// Key decoding, inspection, re-encoding and generation against the real
// tools: every fixture is written at test time by ssh-keygen, openssl or
// puttygen, and every expected public line and fingerprint comes from those
// tools, never from the code under test.
#include "keys/keys.hpp"

#include "json/value.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace qarn;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyPass = "s3cret-pass";
constexpr const char* kWrongPass = "not-the-pass";

struct Run {
    int rc = -1;
    std::string out;
};

Run run(const std::string& cmd) {
    Run r;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_private(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), 0600);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// How the public line is read back from a fixture by the tools.
enum class Oracle { SshKeygen, Puttygen, OpensslEd25519 };

struct FixtureSpec {
    const char* name; // also the file name
    const char* type; // base key: ed25519 rsa ecdsa256 ecdsa384 ecdsa521
    bool encrypted;
    Oracle oracle;
    // Shell command making $OUT from $BASE (unencrypted OpenSSH key).
    const char* make;
};

// ssh-keygen -p rewrites a copy of the base key with another cipher or format.
// Encrypted rows use 4 bcrypt rounds to stay cheap; one row keeps the default.
#define SSH_P(extra) "cp $BASE $OUT && ssh-keygen -q -p -a 4 -f $OUT -P '' " extra " >/dev/null"
#define TO_PEM "cp $BASE $OUT.pem && ssh-keygen -q -p -f $OUT.pem -P '' -N '' -m PEM >/dev/null && "
#define PUTTY(params) "puttygen $BASE -O private -o $OUT --new-passphrase $PASSFILE --ppk-param " params
#define PUTTY_NONE(params) "puttygen $BASE -O private -o $OUT --new-passphrase /dev/null --ppk-param " params

// clang-format off
#define OPENSSH_ROWS(t)                                                                                      \
    {t "_openssh_none", t, false, Oracle::SshKeygen, "cp $BASE $OUT"},                                       \
    {t "_openssh_aes256ctr", t, true, Oracle::SshKeygen, SSH_P("-N $PW")},                                   \
    {t "_openssh_aes256gcm", t, true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes256-gcm@openssh.com")},         \
    {t "_openssh_chacha", t, true, Oracle::SshKeygen, SSH_P("-N $PW -Z chacha20-poly1305@openssh.com")},     \
    {t "_ppk2", t, true, Oracle::Puttygen, PUTTY("version=2")},                                              \
    {t "_ppk3_argon2id", t, true, Oracle::Puttygen, PUTTY("kdf=argon2id,memory=1024,passes=2")},             \
    {t "_ppk3_none", t, false, Oracle::Puttygen, PUTTY_NONE("version=3")}

#define PEM_ROWS(t)                                                                                          \
    {t "_pem", t, false, Oracle::SshKeygen, SSH_P("-N '' -m PEM")},                                          \
    {t "_pem_aes128", t, true, Oracle::SshKeygen, SSH_P("-N $PW -m PEM")},                                   \
    {t "_pkcs8", t, false, Oracle::SshKeygen, SSH_P("-N '' -m PKCS8")},                                      \
    {t "_pkcs8_sshkeygen_enc", t, true, Oracle::SshKeygen, SSH_P("-N $PW -m PKCS8")},                        \
    {t "_pkcs8_pbes2", t, true, Oracle::SshKeygen,                                                           \
     TO_PEM "openssl pkcs8 -topk8 -v2 aes-256-cbc -in $OUT.pem -passout pass:$PW -out $OUT"},                \
    {t "_pem_traditional_aes256", t, true, Oracle::SshKeygen,                                                \
     TO_PEM "openssl pkey -in $OUT.pem -traditional -aes256 -passout pass:$PW -out $OUT"}
// clang-format on

const FixtureSpec kFixtures[] = {
    OPENSSH_ROWS("ed25519"),
    OPENSSH_ROWS("rsa"),
    OPENSSH_ROWS("ecdsa256"),
    OPENSSH_ROWS("ecdsa384"),
    OPENSSH_ROWS("ecdsa521"),
    PEM_ROWS("rsa"),
    PEM_ROWS("ecdsa256"),
    PEM_ROWS("ecdsa384"),
    PEM_ROWS("ecdsa521"),
    // The remaining OpenSSH ciphers and PuTTY derivations, on the cheap key type.
    {"ed25519_openssh_aes128ctr", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes128-ctr")},
    {"ed25519_openssh_aes192ctr", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes192-ctr")},
    {"ed25519_openssh_aes128cbc", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes128-cbc")},
    {"ed25519_openssh_aes192cbc", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes192-cbc")},
    {"ed25519_openssh_aes256cbc", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes256-cbc")},
    {"ed25519_openssh_aes128gcm", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes128-gcm@openssh.com")},
    {"ed25519_openssh_3descbc", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -Z 3des-cbc")},
    {"ed25519_openssh_aes256ctr_1round", "ed25519", true, Oracle::SshKeygen, SSH_P("-N $PW -a 1")},
    {"ed25519_openssh_default_rounds", "ed25519", true, Oracle::SshKeygen,
     "cp $BASE $OUT && ssh-keygen -q -p -f $OUT -P '' -N $PW >/dev/null"},
    {"ed25519_ppk3_argon2i", "ed25519", true, Oracle::Puttygen, PUTTY("kdf=argon2i,memory=1024,passes=2")},
    // What puttygen writes by default: 8 MiB and the passes that fill 100 ms
    // on its machine, often more than 20.
    {"ed25519_ppk3_puttygen_costs", "ed25519", true, Oracle::Puttygen, PUTTY("kdf=argon2id,memory=8192,passes=24")},
    {"ed25519_ppk3_argon2d", "ed25519", true, Oracle::Puttygen, PUTTY("kdf=argon2d,memory=1024,passes=2")},
    {"ed25519_ppk3_argon2id_lanes2", "ed25519", true, Oracle::Puttygen,
     PUTTY("kdf=argon2id,memory=1024,passes=1,parallelism=2")},
    {"ed25519_ppk2_none", "ed25519", false, Oracle::Puttygen, PUTTY_NONE("version=2")},
    // ssh-keygen writes Ed25519 only as OpenSSH; OpenSSL makes the PKCS#8 forms.
    {"ed25519_pkcs8", "ed25519", false, Oracle::OpensslEd25519, "openssl genpkey -algorithm ed25519 -out $OUT"},
    {"ed25519_pkcs8_pbes2", "ed25519", true, Oracle::OpensslEd25519,
     "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:$PW -out $OUT"},
};

void PrintTo(const FixtureSpec& f, std::ostream* os) { *os << f.name; }

const FixtureSpec& fixture(std::string_view name) {
    for (const auto& f : kFixtures)
        if (f.name == name) return f;
    throw std::logic_error("no fixture " + std::string(name));
}

const std::map<std::string, std::string> kKeygenArgs = {
    {"ed25519", "-t ed25519"},       {"rsa", "-t rsa -b 2048"},       {"ecdsa256", "-t ecdsa -b 256"},
    {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"},
};

struct Made {
    std::string text;
    std::string public_line; // from the tools
    std::string fingerprint; // from ssh-keygen -l
    std::string error;       // set when the tools failed
};

std::string subst(std::string cmd, const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars)
        for (std::size_t at; (at = cmd.find(name)) != std::string::npos;)
            cmd.replace(at, name.size(), value);
    return cmd;
}

// A minimal SSH wire encoding, only to turn OpenSSL's raw Ed25519 public key
// into the line the tools would print.
std::string ed25519_line_from_openssl(const fs::path& key) {
    const Run der = run("openssl pkey -in " + q(key) + " -passin pass:" + kKeyPass +
                        " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    if (der.rc != 0) return {};
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    const std::string hex = trim_line(der.out);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        blob += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const fs::path bin = key.string() + ".blob";
    std::ofstream(bin, std::ios::binary) << blob;
    return "ssh-ed25519 " + trim_line(run("base64 -w0 " + q(bin)).out);
}

std::string oracle_line(const FixtureSpec& f, const fs::path& file, const fs::path& pwfile) {
    switch (f.oracle) {
    case Oracle::SshKeygen:
        return trim_line(run("ssh-keygen -y -P " + std::string(kKeyPass) + " -f " + q(file)).out);
    case Oracle::Puttygen:
        return trim_line(run("puttygen " + q(file) + " -O public-openssh --old-passphrase " + q(pwfile)).out);
    case Oracle::OpensslEd25519:
        return ed25519_line_from_openssl(file);
    }
    return {};
}

std::string fingerprint_of_line(const std::string& line, const fs::path& dir) {
    const fs::path pub = dir / "oracle.pub";
    std::ofstream(pub, std::ios::trunc) << line << "\n";
    const Run r = run("ssh-keygen -l -E sha256 -f " + q(pub));
    std::istringstream fields(r.out);
    std::string bits, fp;
    fields >> bits >> fp;
    return fp;
}

// Fixtures are made on first use and kept for the rest of the run; CTest
// runs every test in its own process, so each makes only what it needs.
class Fixtures {
  public:
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    const fs::path& dir() const { return m_dir; }
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    const Made& made(const FixtureSpec& f) {
        auto it = m_made.find(f.name);
        if (it == m_made.end()) it = m_made.emplace(f.name, make(f)).first;
        return it->second;
    }

  private:
    Fixtures() {
        char templ[] = "/tmp/qarn-keys-XXXXXX";
        m_dir = ::mkdtemp(templ);
        m_passfile = m_dir / "passphrase";
        std::ofstream(m_passfile) << kKeyPass;
    }

    // The unencrypted OpenSSH key every fixture of a type is converted from.
    fs::path base(const std::string& type) {
        const fs::path file = m_dir / ("base_" + type);
        if (!fs::exists(file))
            run("ssh-keygen -q " + kKeygenArgs.at(type) + " -N '' -C 'comment of " + type + "' -f " + q(file));
        return file;
    }

    Made make(const FixtureSpec& f) {
        const fs::path out = m_dir / f.name;
        const std::map<std::string, std::string> vars = {
            {"$BASE", q(base(f.type))}, {"$OUT", q(out)}, {"$PASSFILE", q(m_passfile)}, {"$PW", kKeyPass}};
        Made m;
        if (run(subst(f.make, vars)).rc != 0) m.error = "making the fixture failed";
        ::chmod(out.c_str(), 0600);
        m.text = read_text(out);
        m.public_line = oracle_line(f, out, m_passfile);
        if (m.public_line.empty()) m.error = "the tools could not read the fixture";
        m.fingerprint = fingerprint_of_line(m.public_line, m_dir);
        return m;
    }

    fs::path m_dir;
    fs::path m_passfile;
    std::map<std::string, Made> m_made;
};

enum class Pass { None, Wrong, Right };

std::optional<std::string_view> passphrase_of(Pass p) {
    if (p == Pass::None) return std::nullopt;
    return p == Pass::Wrong ? kWrongPass : kKeyPass;
}

std::string key_code_of(const AnyError& e) { return e.user() ? e.user()->code() : "(text) " + e.display(); }

class KeyTable : public ::testing::TestWithParam<FixtureSpec> {};

} // namespace

// One row per fixture; each is inspected without, with a wrong and with the
// right passphrase.
TEST_P(KeyTable, InspectsLikeTheTools) {
    const FixtureSpec& f = GetParam();
    const Made& made = Fixtures::get().made(f);
    ASSERT_TRUE(made.error.empty()) << made.error;
    EXPECT_EQ(keys::is_encrypted(made.text), f.encrypted);

    for (Pass pass : {Pass::None, Pass::Wrong, Pass::Right}) {
        SCOPED_TRACE(pass == Pass::None    ? "no passphrase"
                     : pass == Pass::Wrong ? "wrong passphrase"
                                           : "right passphrase");
        auto got = keys::inspect(made.text, passphrase_of(pass));
        const char* expected = !f.encrypted || pass == Pass::Right ? nullptr
                               : pass == Pass::None                ? "key.passphraseRequired"
                                                                   : "key.invalid";
        if (expected) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(key_code_of(got.error()), expected) << got.error().debug();
            // A wrong passphrase carries the decoder's reason; a missing one nothing.
            EXPECT_EQ(got.error().cause() != nullptr, pass == Pass::Wrong);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().debug();
        EXPECT_EQ(got->meta.public_key, made.public_line);
        EXPECT_EQ(got->meta.fingerprint, made.fingerprint);
        EXPECT_EQ(got->meta.algorithm, made.public_line.substr(0, made.public_line.find(' ')));
        EXPECT_EQ(got->meta.encrypted, f.encrypted);
        if (pass != Pass::Right) continue;

        // Re-encoded as unencrypted OpenSSH text, the key reads back the same.
        auto text = keys::encode_openssh(got->key);
        ASSERT_TRUE(text.ok()) << text.error().debug();
        EXPECT_FALSE(keys::is_encrypted(text->view()));
        const fs::path file = Fixtures::get().dir() / (std::string(f.name) + ".reencoded");
        write_private(file, text->view());
        EXPECT_EQ(trim_line(run("ssh-keygen -y -f " + q(file)).out), made.public_line);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, KeyTable, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Rewrites the Base64 body of an OpenSSH text with extra bytes appended.
std::string with_trailing_bytes(const std::string& text) {
    const fs::path dir = Fixtures::get().dir();
    std::ofstream(dir / "grow.txt", std::ios::trunc) << text;
    const Run r = run("cd " + q(dir) +
                      " && sed '1d;$d' grow.txt | base64 -d > grow.bin && printf 'xyz' >> grow.bin && "
                      "echo '-----BEGIN OPENSSH PRIVATE KEY-----' && base64 -w70 grow.bin && "
                      "echo '-----END OPENSSH PRIVATE KEY-----'");
    return r.out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Flips one Base64 character in the middle of the third line.
std::string corrupted(std::string text) {
    std::size_t at = 0;
    for (int line = 0; line < 2; ++line)
        at = text.find('\n', at) + 1;
    at += 30;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

} // namespace

// Texts that are no key, damaged keys and the encrypted test's corner cases.
TEST(KeysTest, DamagedAndForeignTexts) {
    const std::string ed_plain = Fixtures::get().made(fixture("ed25519_openssh_none")).text;
    const std::string ed_enc = Fixtures::get().made(fixture("ed25519_openssh_aes256ctr")).text;
    const std::string ppk_enc = Fixtures::get().made(fixture("ed25519_ppk3_argon2id")).text;
    const std::string ppk_plain = Fixtures::get().made(fixture("ed25519_ppk3_none")).text;
    const std::string pub_line = Fixtures::get().made(fixture("ed25519_openssh_none")).public_line;
    const std::string mac_tampered = replaced(ppk_plain, "Private-MAC: ", "Private-MAC: 00");
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string_view> pass;
        bool encrypted;
        const char* code;
    } rows[] = {
        {"empty text", "", std::nullopt, false, "key.invalid"},
        {"plain words", "hello world\n", kKeyPass, false, "key.invalid"},
        {"a public key line", pub_line + "\n", std::nullopt, false, "key.invalid"},
        {"ENCRYPTED anywhere counts",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", std::nullopt, true,
         "key.passphraseRequired"},
        {"ENCRYPTED garbage with a passphrase",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", kKeyPass, true,
         "key.invalid"},
        {"corrupt unencrypted OpenSSH body", corrupted(ed_plain), std::nullopt, false, "key.invalid"},
        {"encrypted OpenSSH with bytes after the key", with_trailing_bytes(ed_enc), std::nullopt, false, "key.invalid"},
        {"truncated encrypted OpenSSH", ed_enc.substr(0, ed_enc.size() / 2), std::nullopt, false, "key.invalid"},
        {"PuTTY key with an unknown cipher", replaced(ppk_enc, "Encryption: aes256-cbc", "Encryption: aes128-ctr"),
         std::nullopt, true, "key.passphraseRequired"},
        {"PuTTY key with an unknown cipher and a passphrase",
         replaced(ppk_enc, "Encryption: aes256-cbc", "Encryption: aes128-ctr"), kKeyPass, true, "key.invalid"},
        {"PuTTY key with a wrong MAC", mac_tampered, std::nullopt, false, "key.invalid"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(keys::is_encrypted(r.text), r.encrypted);
        auto got = keys::inspect(r.text, r.pass);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(key_code_of(got.error()), r.code);
    }
}

TEST(KeysTest, GeneratedEd25519KeysAreWhatSshKeygenReads) {
    for (const std::string comment : {"deploy@build-host", ""}) {
        SCOPED_TRACE("comment \"" + comment + "\"");
        auto gen = keys::generate_ed25519(comment);
        ASSERT_TRUE(gen.ok()) << gen.error().debug();
        const std::string text(gen->text.view());
        const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
        ASSERT_EQ(text.substr(0, begin.size()), begin);
        ASSERT_GE(text.size(), begin.size() + end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        std::istringstream lines(text.substr(begin.size(), text.size() - begin.size() - end.size()));
        std::vector<std::string> body;
        for (std::string l; std::getline(lines, l);)
            body.push_back(l);
        ASSERT_FALSE(body.empty());
        for (std::size_t i = 0; i + 1 < body.size(); ++i)
            EXPECT_EQ(body[i].size(), 70u) << i;
        EXPECT_LE(body.back().size(), 70u);

        EXPECT_EQ(gen->meta.algorithm, "ssh-ed25519");
        EXPECT_FALSE(gen->meta.encrypted);
        const fs::path file = Fixtures::get().dir() / "generated";
        write_private(file, text);
        const std::string line = trim_line(run("ssh-keygen -y -f " + q(file)).out);
        EXPECT_EQ(gen->meta.public_key, line);
        EXPECT_EQ(gen->meta.fingerprint, fingerprint_of_line(line, Fixtures::get().dir()));
        const std::size_t fields = 1 + std::count(line.begin(), line.end(), ' ');
        EXPECT_EQ(fields, comment.empty() ? 2u : 3u);
    }
    auto a = keys::generate_ed25519("x");
    auto b = keys::generate_ed25519("x");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->meta.fingerprint, b->meta.fingerprint);
}

TEST(KeysTest, KeyMetaJsonKeepsItsMemberOrder) {
    const keys::KeyMeta meta{"ssh-ed25519", "SHA256:abc", "ssh-ed25519 AAAA c", true};
    const std::string text = json::dump_compact(keys::key_meta_json(meta));
    EXPECT_EQ(
        text,
        R"({"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc","publicKey":"ssh-ed25519 AAAA c","encrypted":true})");
    auto parsed = json::parse(text, json::Positions::Off);
    ASSERT_TRUE(parsed.ok());
    auto back = keys::read_key_meta(*parsed);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, meta);

    auto missing = json::parse(R"({"algorithm":"a","fingerprint":"f","publicKey":"p"})", json::Positions::Off);
    ASSERT_TRUE(missing.ok());
    auto refused = keys::read_key_meta(*missing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "missing field `encrypted`");
}

// Keys pasted from Windows arrive with CR LF line ends.
TEST(KeysTest, CrLfLineEndsDecode) {
    for (const char* name : {"ecdsa256_openssh_chacha", "rsa_pem_aes128", "ed25519_ppk3_argon2id"}) {
        SCOPED_TRACE(name);
        const Made& made = Fixtures::get().made(fixture(name));
        std::string crlf;
        for (char c : made.text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(keys::is_encrypted(crlf));
        auto got = keys::inspect(crlf, kKeyPass);
        ASSERT_TRUE(got.ok()) << got.error().debug();
        EXPECT_EQ(got->meta.public_key, made.public_line);

        auto login = keys::login_key_text(crlf, kKeyPass);
        ASSERT_TRUE(login.ok()) << login.error().debug();
        auto again = keys::inspect(login->view(), std::nullopt);
        ASSERT_TRUE(again.ok()) << again.error().debug();
        EXPECT_EQ(again->meta.public_key, made.public_line);
        EXPECT_FALSE(again->meta.encrypted);
    }
}
