#include "keys/openssl_layer.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace qarn::keys::openssl {

namespace {

struct Free {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
    void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Drains the thread's error queue into one text: "context: reason, reason".
AnyError failure(std::string_view context) {
    std::string text(context);
    std::string last;
    int n = 0;
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string r = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if (r == last || n >= 3) continue;
        text += n == 0 ? ": " : ", ";
        text += r;
        last = std::move(r);
        ++n;
    }
    return AnyError::text(std::move(text));
}

const EVP_CIPHER* cipher_of(Mode mode, std::size_t key_len) {
    if (mode == Mode::TripleDesCbc) return key_len == 24 ? EVP_des_ede3_cbc() : nullptr;
    const bool ctr = mode == Mode::AesCtr;
    switch (key_len) {
    case 16:
        return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
        return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
        return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

Result<Secret> run_cipher(EVP_CIPHER_CTX* ctx, Bytes input) {
    Secret out(input.size() + 16);
    int len = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx, out.data(), &len, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + len, &tail) != 1)
        return failure("cipher");
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return out;
}

const EVP_MD* md_of(Digest d) { return d == Digest::Sha1 ? EVP_sha1() : EVP_sha256(); }

} // namespace

Result<Secret> block_cipher(Mode mode, Direction dir, Bytes key, Bytes iv, Bytes input) {
    ERR_clear_error();
    const EVP_CIPHER* cipher = cipher_of(mode, key.size());
    if (!cipher || iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)))
        return AnyError::text("cipher: unsupported key or IV size");
    const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    if (input.size() % block != 0) return AnyError::text("cipher: data is not whole blocks");
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), dir == Direction::Encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return failure("cipher");
    return run_cipher(ctx.get(), input);
}

Result<Secret> aes_gcm_decrypt(Bytes key, Bytes iv, Bytes ciphertext, Bytes tag) {
    ERR_clear_error();
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
    if (!cipher || tag.size() != 16) return AnyError::text("AES-GCM: unsupported key or tag size");
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    std::uint8_t tag_copy[16];
    std::memcpy(tag_copy, tag.data(), sizeof tag_copy);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy) != 1)
        return failure("AES-GCM");
    auto out = run_cipher(ctx.get(), ciphertext);
    if (!out) return AnyError::text("AES-GCM: authentication failed (wrong passphrase or corrupt key)");
    return out;
}

Secret digest(Digest d, Bytes data) {
    Secret out(static_cast<std::size_t>(EVP_MD_get_size(md_of(d))));
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(d), nullptr);
    return out;
}

Result<Secret> hmac(Digest d, Bytes key, Bytes data) {
    ERR_clear_error();
    Secret out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    static const std::uint8_t empty = 0;
    const void* key_ptr = key.empty() ? &empty : key.data();
    if (!HMAC(md_of(d), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
        return failure("HMAC");
    out.resize(len);
    return out;
}

namespace {

// OpenSSL's passphrase callback: hands over the given passphrase, and
// refuses (instead of prompting) when there is none.
int passphrase_cb(char* buf, int size, int /*rwflag*/, void* user) {
    const auto* pass = static_cast<const std::optional<std::string_view>*>(user);
    if (!pass->has_value() || (*pass)->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, (*pass)->data(), (*pass)->size());
    return static_cast<int>((*pass)->size());
}

Result<Secret> bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return failure(std::string("reading key parameter ") + name);
    Owned<BIGNUM> bn(raw);
    Secret out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

Result<void> rsa_parts(const EVP_PKEY* key, PemKey& out) {
    out.kind = PemKey::Kind::Rsa;
    out.n = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_N));
    out.e = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_E));
    out.d = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_D));
    out.p = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    out.q = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    out.iqmp = TRY(bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return ok();
}

Result<void> ec_parts(EVP_PKEY* key, PemKey& out) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
        return failure("reading the EC curve");
    switch (OBJ_txt2nid(group)) {
    case NID_X9_62_prime256v1:
        out.curve_bits = 256;
        break;
    case NID_secp384r1:
        out.curve_bits = 384;
        break;
    case NID_secp521r1:
        out.curve_bits = 521;
        break;
    default:
        return AnyError::text(std::string("unsupported EC curve ") + group);
    }
    out.kind = PemKey::Kind::Ec;
    // SSH wants the uncompressed point whatever form the file used.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
        return failure("setting the EC point format");
    std::uint8_t point[160];
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1)
        return failure("reading the EC public point");
    out.ec_point.assign(point, point + len);
    out.ec_private = TRY(bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY));
    return ok();
}

Result<void> ed25519_parts(const EVP_PKEY* key, PemKey& out) {
    out.kind = PemKey::Kind::Ed25519;
    out.seed = Secret(32);
    std::size_t len = out.seed.size();
    if (EVP_PKEY_get_raw_private_key(key, out.seed.data(), &len) != 1 || len != 32)
        return failure("reading the Ed25519 private key");
    return ok();
}

} // namespace

namespace {

// The SEQUENCE parameters of an algorithm identifier, unpacked as `T`.
template <class T> Owned<T> unpack_params(const X509_ALGOR* alg, const ASN1_ITEM* item) {
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    if (type != V_ASN1_SEQUENCE || !value) return nullptr;
    return Owned<T>(static_cast<T*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item)));
}

Result<std::uint64_t> integer(const ASN1_INTEGER* v, std::string_view name) {
    std::uint64_t out = 0;
    if (!v || ASN1_INTEGER_get_uint64(&out, v) != 1)
        return AnyError::text("encrypted PKCS#8 key: the " + std::string(name) + " is not a usable number");
    return out;
}

Result<Pkcs8Kdf> pbes2_kdf(const X509_ALGOR* alg) {
    const auto params = unpack_params<PBE2PARAM>(alg, ASN1_ITEM_rptr(PBE2PARAM));
    if (!params || !params->keyfunc) return failure("encrypted PKCS#8 key: reading the PBES2 parameters");
    const ASN1_OBJECT* kdf = nullptr;
    X509_ALGOR_get0(&kdf, nullptr, nullptr, params->keyfunc);
    Pkcs8Kdf out;
    switch (OBJ_obj2nid(kdf)) {
    case NID_id_pbkdf2: {
        const auto p = unpack_params<PBKDF2PARAM>(params->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM));
        if (!p) return failure("encrypted PKCS#8 key: reading the PBKDF2 parameters");
        out.kind = Pkcs8Kdf::Kind::Pbkdf2;
        out.iterations = TRY(integer(p->iter, "iteration count"));
        return out;
    }
    case NID_id_scrypt: {
        const auto p = unpack_params<SCRYPT_PARAMS>(params->keyfunc, ASN1_ITEM_rptr(SCRYPT_PARAMS));
        if (!p) return failure("encrypted PKCS#8 key: reading the scrypt parameters");
        out.kind = Pkcs8Kdf::Kind::Scrypt;
        out.n = TRY(integer(p->costParameter, "scrypt cost"));
        out.r = TRY(integer(p->blockSize, "scrypt block size"));
        out.p = TRY(integer(p->parallelizationParameter, "scrypt parallelism"));
        return out;
    }
    default:
        return AnyError::text("encrypted PKCS#8 key: unsupported key derivation");
    }
}

} // namespace

Result<Pkcs8Kdf> pkcs8_kdf(Bytes der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    Owned<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return failure("encrypted PKCS#8 key: reading the structure");
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    const ASN1_OBJECT* scheme = nullptr;
    X509_ALGOR_get0(&scheme, nullptr, nullptr, alg);
    Result<Pkcs8Kdf> out = AnyError::text("encrypted PKCS#8 key: unsupported encryption scheme");
    if (OBJ_obj2nid(scheme) == NID_pbes2) {
        out = pbes2_kdf(alg);
    } else if (const auto pbe = unpack_params<PBEPARAM>(alg, ASN1_ITEM_rptr(PBEPARAM))) {
        // PKCS#5 v1.5 and PKCS#12 schemes share this parameter form.
        auto iterations = integer(pbe->iter, "iteration count");
        out = iterations ? Result<Pkcs8Kdf>(Pkcs8Kdf{Pkcs8Kdf::Kind::Pbes1, *iterations, 0, 0, 0})
                         : Result<Pkcs8Kdf>(std::move(iterations).take_error());
    }
    ERR_clear_error();
    return out;
}

Result<PemKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
    ERR_clear_error();
    Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return failure("OpenSSL memory buffer");
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_cb, &passphrase));
    if (!key) return failure("OpenSSL could not read the private key");
    PemKey out;
    Result<void> got = AnyError::text("unsupported private key type");
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        got = rsa_parts(key.get(), out);
        break;
    case EVP_PKEY_EC:
        got = ec_parts(key.get(), out);
        break;
    case EVP_PKEY_ED25519:
        got = ed25519_parts(key.get(), out);
        break;
    default:
        break;
    }
    ERR_clear_error();
    if (!got) return std::move(got).take_error();
    return out;
}

} // namespace qarn::keys::openssl
