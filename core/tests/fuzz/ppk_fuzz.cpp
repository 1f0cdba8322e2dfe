// libFuzzer target for PuTTY ".ppk" key files (versions 2 and 3): the bytes
// are the file's text, Argon2 costs included.
#include "key_support.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::decode_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
