// libFuzzer target for a key file's text as the user picks it, whatever its
// format: keys::decode tells OpenSSH, PuTTY and PEM apart. Its seeds are
// the PEM forms that go through OpenSSL's traditional readers (PKCS#1 and
// SEC1, plain and with "Proc-Type: 4,ENCRYPTED" and a DEK-Info line, whose
// passphrase is "pass") and unencrypted PKCS#8.
#include "key_support.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::decode_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
