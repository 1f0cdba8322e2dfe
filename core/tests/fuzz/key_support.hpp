// Shared checks of the key fuzz targets: whatever the bytes, decoding ends
// without crashing, and a key that decodes re-encodes to an unencrypted
// OpenSSH text that decodes to the same key.
#pragma once

#include "keys/kdf_limits.hpp"
#include "keys/keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qarn::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
        if ((i / 3 + 1) % 16 == 0) out += '\n';
    }
    return out;
}

inline std::string armored(std::string_view label, std::string_view body) {
    return "-----BEGIN " + std::string(label) + "-----\n" + base64(body) + "\n-----END " + std::string(label) +
           "-----\n";
}

// Decodes without and with a passphrase (the seeds use "pass"); the fuzz
// build's small cost ceilings keep every derivation short.
inline void decode_and_check(std::string_view text) {
    (void)keys::is_encrypted(text);
    for (auto pass : {std::optional<std::string_view>{}, std::optional<std::string_view>{"pass"}}) {
        auto key = keys::decode(text, pass);
        if (!key.ok()) continue;
        auto line = keys::public_key_line(*key);
        if (!line.ok()) fail("a decoded key has no public line", line.error().display());
        auto again = keys::login_key_text(text, pass);
        if (!again.ok()) fail("a decoded key does not re-encode", again.error().display());
        auto back = keys::decode(again->view(), std::nullopt);
        if (!back.ok() || back->public_blob != key->public_blob || back->comment != key->comment)
            fail("the re-encoded key decodes differently", *line);
    }
}

} // namespace qarn::fuzz

// Every key target derives keys for its inputs: the fuzz build's tiny
// ceilings, set before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qarn::keys::limits::use_fuzz_ceilings();
    return 0;
}
