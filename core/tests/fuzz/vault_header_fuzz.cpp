// libFuzzer target for the vault and backup containers: the header reader
// (length, magic, cost ranges) on the bytes as a file, and the body readers
// on the bytes as a decrypted body. No password is derived: the header's
// costs are the reader's to bound, and the fuzzer checks that bound.
#include "text/secret.hpp"
#include "vault/body.hpp"
#include "vault/container.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qarn::vault;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (ContainerKind kind : {ContainerKind::Vault, ContainerKind::Backup}) {
        auto c = read_container(bytes, kind);
        if (!c.ok()) continue;
        if (!c->envelope.params.in_range()) fail("costs out of range passed the header");
        const auto* end = data + size;
        if (c->sealed.ciphertext.data() + c->sealed.ciphertext.size() != end || c->sealed.aad.data() != data)
            fail("the sealed body does not view the input");
        if (c->sealed.decrypt(qarn::Secret(32)).ok()) fail("a body opened under the zero key");
    }
    const qarn::Secret plain(data, size);
    (void)read_backup(plain);
    (void)read_vault_data(plain);
    return 0;
}
