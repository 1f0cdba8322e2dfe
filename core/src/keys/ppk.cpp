// PuTTY private key files (".ppk"), versions 2 and 3: the header lines, the
// passphrase derivations (SHA-1 for version 2, Argon2 for version 3), the
// AES-256-CBC private blob and the MAC over everything.
#include "keys/argon2_layer.hpp"
#include "keys/formats.hpp"
#include "keys/kdf_limits.hpp"
#include "keys/openssl_layer.hpp"
#include "keys/sodium_layer.hpp"

#include <charconv>

namespace qarn::keys {

namespace {

constexpr std::string_view kPrefix = "PuTTY-User-Key-File-";
constexpr std::string_view kWhat = "PuTTY key";

AnyError bad(std::string_view why) { return AnyError::text("PuTTY key: " + std::string(why)); }

// Holds the header values and both blobs as the file states them, so private_blob is still
// ciphertext when encryption is not "none". Only read_argon fills kdf, argon and salt; they keep
// their defaults for version 2 and for unencrypted files.
struct Ppk {
    int version = 0;
    std::string algorithm, encryption, comment;
    Secret public_blob, private_blob;
    std::string kdf; // version 3, encrypted only
    argon2::Params argon;
    std::vector<std::uint8_t> salt, mac;
};

// Splits the text into lines on demand (CR LF or LF), skipping nothing.
class Lines {
  public:
    explicit Lines(std::string_view text) : m_text(text) {}
    // A last line without a newline is still returned, and text ending in a newline yields no
    // extra empty line. The result is a view into the caller's text.
    Result<std::string_view> next() {
        if (m_pos >= m_text.size()) return bad("unexpected end of file");
        std::size_t end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos) end = m_text.size();
        std::string_view line = m_text.substr(m_pos, end - m_pos);
        // Lands one past the size when no newline was found, which is why the check at the top
        // uses >= and not ==.
        m_pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
    // The value of a "Name: value" line whose name must be `name`.
    Result<std::string_view> field(std::string_view name) {
        const std::string_view line = TRY(next());
        // The length test comes first so that both substr calls stay inside the line. An empty
        // value passes, as in "Comment: ".
        if (line.size() < name.size() + 2 || line.substr(0, name.size()) != name || line.substr(name.size(), 2) != ": ")
            return bad("expected the \"" + std::string(name) + "\" line");
        return line.substr(name.size() + 2);
    }
    Result<std::uint32_t> number(std::string_view name) {
        const std::string_view v = TRY(field(name));
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // from_chars stops quietly at the first non-digit, so the end test is what rejects "12x".
        // Empty or signed text and values above 32 bits fail through ec.
        if (ec != std::errc() || end != v.data() + v.size()) return bad("bad number in \"" + std::string(name) + "\"");
        return n;
    }
    // "<name>-Lines: n" followed by n lines of Base64.
    Result<Secret> base64_block(std::string_view name) {
        const std::uint32_t n = TRY(number(std::string(name) + "-Lines"));
        // The count comes from the file, so it is bounded before the loop consumes lines and grows
        // the buffer.
        if (n > 4096) return bad("too many lines");
        Secret b64;
        for (std::uint32_t i = 0; i < n; ++i)
            b64.append(TRY(next()));
        auto decoded = sodium::base64_decode(b64.view());
        if (!decoded) return bad("invalid Base64 data");
        return decoded;
    }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Two digits make one byte, so "1f0a" gives 31 and 10. Empty text gives an empty vector; as a MAC,
// that fails equal_ct on its size.
Result<std::vector<std::uint8_t>> hex(std::string_view text) {
    if (text.size() % 2 != 0) return bad("odd hex text");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        // For "4g" the parse succeeds after one digit, and only the end test notices the leftover
        // character.
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return bad("bad hex text");
    }
    return out;
}

// Each field call demands the next line by name, so the order of these reads is the order of the
// file. The costs are only parsed here; derive_v3 checks them against the limits.
Result<void> read_argon(Lines& lines, Ppk& k) {
    k.kdf = std::string(TRY(lines.field("Key-Derivation")));
    if (k.kdf == "Argon2id")
        k.argon.flavor = argon2::Flavor::Argon2id;
    else if (k.kdf == "Argon2i")
        k.argon.flavor = argon2::Flavor::Argon2i;
    else if (k.kdf == "Argon2d")
        k.argon.flavor = argon2::Flavor::Argon2d;
    else
        return bad("unsupported key derivation \"" + k.kdf + "\"");
    k.argon.memory_kib = TRY(lines.number("Argon2-Memory"));
    k.argon.passes = TRY(lines.number("Argon2-Passes"));
    k.argon.lanes = TRY(lines.number("Argon2-Parallelism"));
    k.salt = TRY(hex(TRY(lines.field("Argon2-Salt"))));
    return ok();
}

Result<Ppk> parse(std::string_view text) {
    Lines lines(text);
    const std::string_view first = TRY(lines.next());
    Ppk k;
    if (first.substr(0, kPrefix.size()) != kPrefix) return bad("not a PuTTY key file");
    // The prefix matched, so the line is at least that long and this substr cannot start out of
    // range.
    if (first.substr(kPrefix.size(), 3) == "2: ")
        k.version = 2;
    else if (first.substr(kPrefix.size(), 3) == "3: ")
        k.version = 3;
    else
        return bad("unsupported file version");
    k.algorithm = std::string(first.substr(kPrefix.size() + 3));
    k.encryption = std::string(TRY(lines.field("Encryption")));
    // Only these two values get through, so the later tests against "none" amount to asking for
    // AES-256-CBC.
    if (k.encryption != "none" && k.encryption != "aes256-cbc")
        return bad("unsupported encryption \"" + k.encryption + "\"");
    k.comment = std::string(TRY(lines.field("Comment")));
    k.public_blob = TRY(lines.base64_block("Public"));
    // These lines sit between the two blobs. Left unread, they would meet base64_block where it
    // expects "Private-Lines".
    if (k.version == 3 && k.encryption != "none") TRY(read_argon(lines, k));
    k.private_blob = TRY(lines.base64_block("Private"));
    k.mac = TRY(hex(TRY(lines.field("Private-MAC"))));
    return k;
}

} // namespace

namespace {

// Lets decode_ppk treat both versions alike. Without encryption cipher_key and iv stay unset and
// only mac_key is used.
struct Material {
    Secret cipher_key, iv, mac_key;
};

// The cipher key is SHA-1 over a four-byte counter and the passphrase, for counters 0 and 1: 20 +
// 20 = 40 bytes, cut to 32. The MAC key is a separate hash, made for unencrypted files too, where
// pass is empty.
Result<Material> derive_v2(std::string_view pass, bool encrypted) {
    using openssl::Digest;
    Material m;
    if (encrypted) {
        Secret in;
        // The explicit length matters: built from the bare literal, the view would end at the
        // first NUL and be empty.
        in.append(std::string_view("\0\0\0\0", 4));
        in.append(pass);
        m.cipher_key = openssl::digest(Digest::Sha1, bytes_of(in));
        // Byte 3 is the counter's last byte, so the same buffer now reads 0, 0, 0, 1 and then the
        // passphrase.
        in.data()[3] = 1;
        const Secret second = openssl::digest(Digest::Sha1, bytes_of(in));
        m.cipher_key.append(second.data(), second.size());
        m.cipher_key.resize(32);
        m.iv = Secret(16);
    }
    Secret mac_in(std::string_view("putty-private-key-file-mac-key"));
    mac_in.append(pass);
    m.mac_key = openssl::digest(Digest::Sha1, bytes_of(mac_in));
    return m;
}

Result<Material> derive_v3(const Ppk& k, std::string_view pass, bool encrypted) {
    Material m;
    if (!encrypted) return m; // unencrypted: the MAC key is empty
    // The costs come from the file, so they must be checked before derive spends that memory and
    // time.
    TRY(limits::check_argon2(kWhat, k.argon));
    // One output of 32 + 16 + 32 = 80 bytes is cut without overlap: key at 0, IV at 32, MAC key at
    // 48. Changing a size means changing the offsets too.
    const Secret out = TRY(argon2::derive(k.argon, bytes_of(pass), k.salt, 80));
    m.cipher_key = Secret(out.data(), 32);
    m.iv = Secret(out.data() + 32, 16);
    m.mac_key = Secret(out.data() + 48, 32);
    return m;
}

// The MAC covers the decrypted private bytes, cipher padding included, so a wrong passphrase shows
// up here as a mismatch. The order of the parts and their length prefixes are part of the format;
// changing either would make valid files fail.
Result<void> check_mac(const Ppk& k, const Material& m, Bytes plain, bool encrypted) {
    WireWriter data;
    data.string(k.algorithm);
    data.string(k.encryption);
    data.string(k.comment);
    data.string(bytes_of(k.public_blob));
    data.string(plain);
    const auto digest = k.version == 2 ? openssl::Digest::Sha1 : openssl::Digest::Sha256;
    const Secret mac = TRY(openssl::hmac(digest, bytes_of(m.mac_key), bytes_of(data.buffer())));
    if (!sodium::equal_ct(bytes_of(mac), k.mac))
        return bad(encrypted ? "wrong passphrase (MAC mismatch)" : "corrupt file (MAC mismatch)");
    return ok();
}

// PuTTY splits a key into a public and a private blob; OpenSSH keeps the
// fields in one run. Build that run, then check it like any other key.
Result<Secret> openssh_fields(std::string_view type, WireReader& pub, WireReader& priv) {
    WireWriter w;
    if (type == "ssh-rsa") {
        const Bytes e = TRY(pub.string());
        const Bytes n = TRY(pub.string());
        const Bytes d = TRY(priv.string());
        const Bytes p = TRY(priv.string());
        const Bytes q = TRY(priv.string());
        const Bytes iqmp = TRY(priv.string());
        // The blobs hold e, n and d, p, q, iqmp; the output needs this other order. The values are
        // already mpint-encoded, so string() copies them unchanged, sign-padding zero byte
        // included.
        for (Bytes f : {n, e, d, iqmp, p, q})
            w.string(f);
    } else if (type == "ssh-ed25519") {
        // Steps over the stored public key without using it. The pair is recomputed from the seed,
        // and decode_ppk compares the public blobs at the end.
        TRY(pub.string());
        const Bytes seed = TRY(priv.string());
        const auto pair = TRY(sodium::ed25519_from_seed(seed));
        w.string(pair.public_key);
        w.string(bytes_of(pair.secret_key));
    } else {
        const Bytes curve = TRY(pub.string());
        const Bytes point = TRY(pub.string());
        const Bytes d = TRY(priv.string());
        w.string(curve);
        w.string(point);
        w.string(d);
    }
    return w.take();
}

} // namespace

bool looks_ppk(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() &&
           (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n'))
        ++start;
    return text.substr(start, kPrefix.size()) == kPrefix;
}

bool ppk_encrypted(std::string_view text) {
    // Only the "Encryption" header decides, also for an otherwise broken file.
    const std::size_t at = text.find("\nEncryption: ");
    if (!looks_ppk(text) || at == std::string_view::npos) return false;
    // The search starts after the newline that belongs to the match; from at itself it would find
    // that one again.
    std::size_t end = text.find('\n', at + 1);
    // 13 is the length of "\nEncryption: " with its newline, so the value starts at at + 13.
    std::string_view value = text.substr(at + 13, (end == std::string_view::npos ? text.size() : end) - at - 13);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    return value != "none";
}

Result<DecodedKey> decode_ppk(std::string_view text, std::optional<std::string_view> passphrase) {
    // Text before the prefix is skipped. If there is no prefix, the whole text goes to parse,
    // which reports the error.
    const std::size_t start = text.find(kPrefix);
    Ppk k = TRY(parse(text.substr(start == std::string_view::npos ? 0 : start)));
    const bool encrypted = k.encryption != "none";
    if (encrypted && !passphrase) return bad("a passphrase is needed");
    const std::string_view pass = encrypted ? *passphrase : std::string_view{};
    const Material m = TRY(k.version == 2 ? derive_v2(pass, encrypted) : derive_v3(k, pass, encrypted));
    Secret plain;
    if (encrypted) {
        // block_cipher removes no padding and needs whole 16-byte blocks, so a 40-byte blob is
        // refused here with a clearer message.
        if (k.private_blob.size() % 16 != 0) return bad("private blob is not whole cipher blocks");
        plain = TRY(openssl::block_cipher(openssl::Mode::AesCbc, openssl::Direction::Decrypt, bytes_of(m.cipher_key),
                                          bytes_of(m.iv), bytes_of(k.private_blob)));
    } else {
        plain = std::move(k.private_blob);
    }
    // Runs before any private field is read, so a wrong passphrase is reported as such and not as
    // malformed data.
    TRY(check_mac(k, m, bytes_of(plain), encrypted));

    WireReader pub(bytes_of(k.public_blob), kWhat);
    // Bytes left over in priv are accepted, because decryption leaves the block padding in plain.
    // Both readers only view their buffers, so k and plain must outlive them.
    WireReader priv(bytes_of(plain), kWhat);
    if (TRY(pub.text()) != k.algorithm) return bad("the public key's type differs from the header");
    TRY(key_type_named(k.algorithm));
    const Secret fields = TRY(openssh_fields(k.algorithm, pub, priv));
    WireReader r(bytes_of(fields), kWhat);
    DecodedKey key = TRY(read_private_fields(k.algorithm, r));
    // Ties the two halves together: the public blob rebuilt from the private fields must equal the
    // one in the file.
    if (!sodium::equal_ct(key.public_blob, bytes_of(k.public_blob)))
        return bad("public key does not match the private key");
    key.comment = k.comment;
    return key;
}

} // namespace qarn::keys
