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

constexpr const char* kPass = "s3cret-pass";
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
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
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
    const char* name;  // also the file name
    const char* type;  // base key: ed25519 rsa ecdsa256 ecdsa384 ecdsa521
    bool encrypted;
    Oracle oracle;
    // Shell command making $OUT from $BASE (unencrypted OpenSSH key).
    const char* make;
};

// ssh-keygen -p rewrites a copy of the base key with another cipher or format.
#define SSH_P(extra) "cp $BASE $OUT && ssh-keygen -q -p -f $OUT -P '' " extra " >/dev/null"
#define TO_PEM "cp $BASE $OUT.pem && ssh-keygen -q -p -f $OUT.pem -P '' -N '' -m PEM >/dev/null && "
#define PUTTY(params) "puttygen $BASE -O private -o $OUT --new-passphrase $PASSFILE --ppk-param " params
#define PUTTY_NONE(params) "puttygen $BASE -O private -o $OUT --new-passphrase /dev/null --ppk-param " params

#define OPENSSH_ROWS(t)                                                                                          \
    {t "_openssh_none", t, false, Oracle::SshKeygen, "cp $BASE $OUT"},                                           \
        {t "_openssh_aes256ctr", t, true, Oracle::SshKeygen, SSH_P("-N $PW")},                                  \
        {t "_openssh_aes256gcm", t, true, Oracle::SshKeygen, SSH_P("-N $PW -Z aes256-gcm@openssh.com")},        \
        {t "_openssh_chacha", t, true, Oracle::SshKeygen, SSH_P("-N $PW -Z chacha20-poly1305@openssh.com")},    \
        {t "_ppk2", t, true, Oracle::Puttygen, PUTTY("version=2")},                                             \
        {t "_ppk3_argon2id", t, true, Oracle::Puttygen, PUTTY("kdf=argon2id,memory=1024,passes=2")},            \
        {t "_ppk3_none", t, false, Oracle::Puttygen, PUTTY_NONE("version=3")}

#define PEM_ROWS(t)                                                                                               \
    {t "_pem", t, false, Oracle::SshKeygen, SSH_P("-N '' -m PEM")},                                              \
        {t "_pem_aes128", t, true, Oracle::SshKeygen, SSH_P("-N $PW -m PEM")},                                   \
        {t "_pkcs8", t, false, Oracle::SshKeygen, SSH_P("-N '' -m PKCS8")},                                      \
        {t "_pkcs8_sshkeygen_enc", t, true, Oracle::SshKeygen, SSH_P("-N $PW -m PKCS8")},                        \
        {t "_pkcs8_pbes2", t, true, Oracle::SshKeygen,                                                           \
         TO_PEM "openssl pkcs8 -topk8 -v2 aes-256-cbc -in $OUT.pem -passout pass:$PW -out $OUT"},               \
        {t "_pem_traditional_aes256", t, true, Oracle::SshKeygen,                                                \
         TO_PEM "openssl pkey -in $OUT.pem -traditional -aes256 -passout pass:$PW -out $OUT"}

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
    {"ed25519_ppk3_argon2i", "ed25519", true, Oracle::Puttygen, PUTTY("kdf=argon2i,memory=1024,passes=2")},
    {"ed25519_ppk3_argon2d", "ed25519", true, Oracle::Puttygen, PUTTY("kdf=argon2d,memory=1024,passes=2")},
    {"ed25519_ppk3_argon2id_lanes2", "ed25519", true, Oracle::Puttygen,
     PUTTY("kdf=argon2id,memory=1024,passes=1,parallelism=2")},
    {"ed25519_ppk2_none", "ed25519", false, Oracle::Puttygen, PUTTY_NONE("version=2")},
    // ssh-keygen writes Ed25519 only as OpenSSH; OpenSSL makes the PKCS#8 forms.
    {"ed25519_pkcs8", "ed25519", false, Oracle::OpensslEd25519, "openssl genpkey -algorithm ed25519 -out $OUT"},
    {"ed25519_pkcs8_pbes2", "ed25519", true, Oracle::OpensslEd25519,
     "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:$PW -out $OUT"},
};

const std::map<std::string, std::string> kKeygenArgs = {
    {"ed25519", "-t ed25519"},      {"rsa", "-t rsa -b 2048"},      {"ecdsa256", "-t ecdsa -b 256"},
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
        for (std::size_t at; (at = cmd.find(name)) != std::string::npos;) cmd.replace(at, name.size(), value);
    return cmd;
}

// A minimal SSH wire encoding, only to turn OpenSSL's raw Ed25519 public key
// into the line the tools would print.
std::string ed25519_line_from_openssl(const fs::path& key) {
    const Run der = run("openssl pkey -in " + q(key) + " -passin pass:" + kPass + " -pubout -outform DER | tail -c 32 | xxd -p -c 64");
    if (der.rc != 0) return {};
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    const std::string hex = trim_line(der.out);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) blob += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const fs::path bin = key.string() + ".blob";
    std::ofstream(bin, std::ios::binary) << blob;
    return "ssh-ed25519 " + trim_line(run("base64 -w0 " + q(bin)).out);
}

std::string oracle_line(const FixtureSpec& f, const fs::path& file, const fs::path& pwfile) {
    switch (f.oracle) {
    case Oracle::SshKeygen: return trim_line(run("ssh-keygen -y -P " + std::string(kPass) + " -f " + q(file)).out);
    case Oracle::Puttygen:
        return trim_line(run("puttygen " + q(file) + " -O public-openssh --old-passphrase " + q(pwfile)).out);
    case Oracle::OpensslEd25519: return ed25519_line_from_openssl(file);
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

// Every fixture, made once per test binary run (RSA generation is the slow part).
class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    const Made& made(const std::string& name) { return m_made.at(name); }
    const fs::path& dir() const { return m_dir; }
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

private:
    Fixtures() {
        char templ[] = "/tmp/qarn-keys-XXXXXX";
        m_dir = ::mkdtemp(templ);
        const fs::path pwfile = m_dir / "passphrase";
        std::ofstream(pwfile) << kPass;
        for (const auto& [type, args] : kKeygenArgs) {
            const fs::path base = m_dir / ("base_" + type);
            run("ssh-keygen -q " + args + " -N '' -C 'comment of " + type + "' -f " + q(base));
        }
        for (const auto& f : kFixtures) make(f, pwfile);
    }

    void make(const FixtureSpec& f, const fs::path& pwfile) {
        const fs::path out = m_dir / f.name;
        const std::map<std::string, std::string> vars = {
            {"$BASE", q(m_dir / (std::string("base_") + f.type))}, {"$OUT", q(out)},
            {"$PASSFILE", q(pwfile)}, {"$PW", kPass}};
        Made m;
        if (run(subst(f.make, vars)).rc != 0) m.error = "making the fixture failed";
        ::chmod(out.c_str(), 0600);
        m.text = read_text(out);
        m.public_line = oracle_line(f, out, pwfile);
        if (m.public_line.empty()) m.error = "the tools could not read the fixture";
        m.fingerprint = fingerprint_of_line(m.public_line, m_dir);
        m_made.emplace(f.name, std::move(m));
    }

    fs::path m_dir;
    std::map<std::string, Made> m_made;
};

enum class Pass { None, Wrong, Right };

struct Row {
    const FixtureSpec* fixture;
    Pass pass;
    std::string name() const {
        static const char* const kNames[] = {"no_pass", "wrong_pass", "right_pass"};
        return std::string(fixture->name) + "_" + kNames[static_cast<int>(pass)];
    }
};

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    for (const auto& f : kFixtures)
        for (Pass p : {Pass::None, Pass::Wrong, Pass::Right}) rows.push_back({&f, p});
    return rows;
}

std::optional<std::string_view> passphrase_of(Pass p) {
    if (p == Pass::None) return std::nullopt;
    return p == Pass::Wrong ? kWrongPass : kPass;
}

std::string code_of(const AnyError& e) { return e.user() ? e.user()->code() : "(text) " + e.display(); }

class KeyTable : public ::testing::TestWithParam<Row> {};

} // namespace

TEST_P(KeyTable, InspectsLikeTheTools) {
    const Row& row = GetParam();
    const Made& made = Fixtures::get().made(row.fixture->name);
    ASSERT_TRUE(made.error.empty()) << made.error;
    const bool enc = row.fixture->encrypted;
    EXPECT_EQ(keys::is_encrypted(made.text), enc);

    auto got = keys::inspect(made.text, passphrase_of(row.pass));
    const char* expected = !enc || row.pass == Pass::Right ? nullptr
                           : row.pass == Pass::None       ? "key.passphraseRequired"
                                                          : "key.invalid";
    if (expected) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(code_of(got.error()), expected) << got.error().debug();
        // A wrong passphrase carries the decoder's reason; a missing one nothing.
        EXPECT_EQ(got.error().cause() != nullptr, row.pass == Pass::Wrong);
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error().debug();
    const keys::KeyMeta& meta = got->meta;
    EXPECT_EQ(meta.public_key, made.public_line);
    EXPECT_EQ(meta.fingerprint, made.fingerprint);
    EXPECT_EQ(meta.algorithm, made.public_line.substr(0, made.public_line.find(' ')));
    EXPECT_EQ(meta.encrypted, enc);

    // Re-encoded as unencrypted OpenSSH text, the key reads back the same.
    auto text = keys::encode_openssh(got->key);
    ASSERT_TRUE(text.ok()) << text.error().debug();
    EXPECT_FALSE(keys::is_encrypted(text->view()));
    const fs::path file = Fixtures::get().dir() / (row.name() + ".reencoded");
    write_private(file, text->view());
    EXPECT_EQ(trim_line(run("ssh-keygen -y -f " + q(file)).out), made.public_line);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeyTable, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return info.param.name(); });
