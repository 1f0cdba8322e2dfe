// libFuzzer target for the front of encrypted PKCS#8 keys: the bytes are
// the DER body of an "ENCRYPTED PRIVATE KEY" block, whose derivation costs
// are read and checked before OpenSSL is asked to derive anything.
#include "key_support.hpp"
#include "keys/openssl_layer.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qarn::keys::openssl::pkcs8_kdf({data, size});
    const std::string_view der(reinterpret_cast<const char*>(data), size);
    qarn::fuzz::decode_and_check(qarn::fuzz::armored("ENCRYPTED PRIVATE KEY", der));
    return 0;
}
