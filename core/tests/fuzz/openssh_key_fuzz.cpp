// libFuzzer target for OpenSSH private keys: the bytes are the binary body
// of an "OPENSSH PRIVATE KEY" block (magic, cipher, KDF and its costs, keys,
// private section).
#include "key_support.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    qarn::fuzz::decode_and_check(qarn::fuzz::armored("OPENSSH PRIVATE KEY", body));
    return 0;
}
