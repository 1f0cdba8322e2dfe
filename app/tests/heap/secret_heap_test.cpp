// Secrets never go back to the heap unwiped: this binary replaces free()
// (operator delete ends there too) with one that, while a scan is on,
// looks through every block handed back for the secrets of the test (their
// first 16 characters, which a text that grew leaves behind too), and
// counts each block that still holds one. The commands then run as the
// page calls them: a secret stored, the vault locked and unlocked, a
// backup written and restored, a key imported.
#include "keys/keys.hpp"
#include "support/command_fixture.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <string_view>

extern "C" void __libc_free(void* p);

namespace {

// What the scan looks for (fixed storage: the scan itself must not allocate).
struct Needles {
    static constexpr int kMax = 4;
    char text[kMax][64]{};
    std::size_t size[kMax]{};
    int count = 0;
};
Needles g_needles;
std::atomic<bool> g_scanning{false};
std::atomic<int> g_found[Needles::kMax];

} // namespace

extern "C" void free(void* p) {
    if (p && g_scanning.load(std::memory_order_relaxed)) {
        const std::size_t n = malloc_usable_size(p);
        for (int i = 0; i < g_needles.count; ++i)
            if (memmem(p, n, g_needles.text[i], g_needles.size[i])) g_found[i].fetch_add(1);
    }
    __libc_free(p);
}

namespace qarn::testing {
namespace {

// Looks for `needles` in what is freed while it lives; found(i) counts
// the blocks that held needle i.
class HeapScan {
  public:
    explicit HeapScan(std::initializer_list<std::string_view> needles) {
        g_needles.count = 0;
        for (std::string_view n : needles) {
            const int i = g_needles.count++;
            memcpy(g_needles.text[i], n.data(), n.size());
            g_needles.size[i] = n.size();
            g_found[i] = 0;
        }
        g_scanning = true;
    }
    ~HeapScan() { g_scanning = false; }
    int found(int i) const { return g_found[i].load(); }
};

// The secrets, in static storage: only what the code under test copies
// reaches the heap. The long one is longer than a short string's inline
// buffer and grows past several capacities; the short one fits inline.
constexpr char kLongSecret[] = "Lx9-long-secret-for-the-heap-scan-0123456789-abcdefghijklmnopqrstuvwxyz-73";
constexpr char kShortSecret[] = "Sh0rt-s3cret";
constexpr char kPassword[] = "Vault-pw-heap-scan-77";
constexpr const char* kConn = "11111111-2222-4333-8444-555555555555";

// Argument text built in one buffer of its final size, from pieces in
// static storage.
std::string args_of(std::initializer_list<std::string_view> pieces) {
    std::size_t n = 0;
    for (auto p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : pieces) out.append(p);
    return out;
}

class SecretHeapTest : public CommandFixture {};

TEST_F(SecretHeapTest, TheScanSeesASecretFreedUnwiped) {
    HeapScan scan({kLongSecret});
    { std::string copy(kLongSecret); }
    EXPECT_EQ(scan.found(0), 1);
}

TEST_F(SecretHeapTest, StoreUnlockRestoreLeaveNoCopyInFreedMemory) {
    int round = 0;
    for (const char* secret : {kLongSecret, kShortSecret}) {
        SCOPED_TRACE(secret);
        const auto dir = tmp.path / std::to_string(++round);
        use_state(test_app_state(dir / "data")); // a fresh vault
        const std::string backup = (dir / "backup.qnvault").string();
        // Beginnings, so that a prefix left by a text that grew is found too.
        HeapScan scan({std::string_view(secret).substr(0, 16), std::string_view(kPassword).substr(0, 16)});
        ASSERT_TRUE(call("vault_create", args_of({R"({"password":")", kPassword, R"(","remember":false})"})).ok);
        ASSERT_TRUE(call("vault_set_secret",
                         args_of({R"({"connectionId":")", kConn, R"(","secret":")", secret, R"("})"}))
                        .ok);
        ASSERT_TRUE(call("vault_lock", "{}").ok);
        ASSERT_TRUE(call("vault_unlock", args_of({R"({"password":")", kPassword, R"(","remember":false})"})).ok);
        ASSERT_TRUE(call("vault_export", args_of({R"({"password":")", kPassword, R"(","path":")", backup, R"("})"})).ok);
        ASSERT_TRUE(call("vault_import",
                         args_of({R"({"password":")", kPassword, R"(","path":")", backup, R"(","remember":false})"}))
                        .ok);
        EXPECT_EQ(scan.found(0), 0) << "blocks that held the secret";
        EXPECT_EQ(scan.found(1), 0) << "blocks that held the vault password";
    }
}

// A stored key's text, from the import's arguments through the vault file
// and back.
TEST_F(SecretHeapTest, KeyImportAndUnlockLeaveNoCopyOfTheKeyText) {
    auto generated = keys::generate_ed25519("");
    ASSERT_TRUE(generated.ok());
    const std::string_view text = generated.value().text.view();
    // Pieces of the first Base64 line and of the private part near the end.
    const std::size_t first = text.find('\n') + 1, last = text.find('\n', text.size() - 200) + 1;
    // The key as a JSON string: line feeds escaped, in one buffer of its final size.
    std::string args;
    args.reserve(text.size() * 2 + 100);
    args.append(R"({"name":"k","pem":")");
    for (char c : text) c == '\n' ? (void)args.append("\\n") : args.push_back(c);
    args.append(R"(","path":null,"passphrase":null})");
    HeapScan scan({text.substr(first, 16), text.substr(last, 16)});
    ASSERT_TRUE(call("vault_create", args_of({R"({"password":")", kPassword, R"(","remember":false})"})).ok);
    ASSERT_TRUE(call("vault_key_import", std::move(args)).ok);
    ASSERT_TRUE(call("vault_lock", "{}").ok);
    ASSERT_TRUE(call("vault_unlock", args_of({R"({"password":")", kPassword, R"(","remember":false})"})).ok);
    EXPECT_EQ(scan.found(0), 0) << "blocks that held the key text's beginning";
    EXPECT_EQ(scan.found(1), 0) << "blocks that held its private part";
}

} // namespace
} // namespace qarn::testing
