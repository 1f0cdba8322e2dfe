// The credential of a saved SSH connection from its authentication, a
// typed secret and the secret saved in the vault; remembering a typed one.
#include "lib/credentials.hpp"
#include "support/command_fixture.hpp"

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

constexpr const char* kA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ = "22222222-2222-4222-8222-222222222222";

enum class Auth { Password, KeyFile, StoredKey, DeletedKey };

struct CredCase {
    const char* name;
    Auth auth;
    const char* typed; // null: nothing typed
    const char* saved; // null: no saved secret
    VaultState vault;
    const char* expect; // "password:<pw>", "file:<passphrase or ->", "stored:<passphrase or ->", or an error key
};

// An empty typed text counts as an answer: it hides the saved secret and then gives
// auth.passwordRequired for a password, or no passphrase for a key file. A locked or absent vault
// is reported as such just for stored keys; a key file goes on without a passphrase. The rows with
// VaultState::Missing leave saved null, because the test would skip a saved text there.
const CredCase kCredCases[] = {
    {"password_typed_wins_over_saved", Auth::Password, "t", "s", VaultState::Unlocked, "password:t"},
    {"password_typed_with_locked_vault", Auth::Password, "t", "s", VaultState::Locked, "password:t"},
    {"password_typed_no_vault", Auth::Password, "t", nullptr, VaultState::Missing, "password:t"},
    {"password_saved", Auth::Password, nullptr, "s", VaultState::Unlocked, "password:s"},
    {"password_saved_but_locked", Auth::Password, nullptr, "s", VaultState::Locked, "auth.passwordRequired"},
    {"password_empty_typed_no_fallback", Auth::Password, "", "s", VaultState::Unlocked, "auth.passwordRequired"},
    {"password_empty_saved", Auth::Password, nullptr, "", VaultState::Unlocked, "auth.passwordRequired"},
    {"password_nothing", Auth::Password, nullptr, nullptr, VaultState::Unlocked, "auth.passwordRequired"},
    {"file_typed_passphrase", Auth::KeyFile, "t", "s", VaultState::Unlocked, "file:t"},
    {"file_saved_passphrase", Auth::KeyFile, nullptr, "s", VaultState::Unlocked, "file:s"},
    {"file_empty_saved", Auth::KeyFile, nullptr, "", VaultState::Unlocked, "file:-"},
    {"file_empty_typed", Auth::KeyFile, "", "s", VaultState::Unlocked, "file:-"},
    {"file_locked", Auth::KeyFile, nullptr, "s", VaultState::Locked, "file:-"},
    {"file_no_vault", Auth::KeyFile, nullptr, nullptr, VaultState::Missing, "file:-"},
    {"stored_ignores_typed", Auth::StoredKey, "t", "s", VaultState::Unlocked, "stored:kp"},
    {"stored_locked", Auth::StoredKey, "t", "s", VaultState::Locked, "vault.locked"},
    {"stored_no_vault", Auth::StoredKey, nullptr, nullptr, VaultState::Missing, "vault.missing"},
    {"stored_deleted", Auth::DeletedKey, nullptr, nullptr, VaultState::Unlocked, "vault.keyNotFound"},
};

// Flattens a result into the one text the table compares. A failure gives the code of its user
// error, such as vault.locked, or its display text when it has none.
std::string shown(const Result<SshCredential>& r) {
    if (!r) {
        const UserError* e = r.error().user();
        return e ? std::string(e->code()) : r.error().display();
    }
    // An alternative without a branch of its own, AskedPassword among them, becomes "asked", which
    // no row expects, so it fails the table.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, SshCredential::Password>) return "password:" + v.password;
            else if constexpr (std::is_same_v<T, SshCredential::KeyFile>)
                return "file:" + (v.passphrase ? *v.passphrase : std::string("-"));
            else if constexpr (std::is_same_v<T, SshCredential::VaultKey>)
                return "stored:" + (v.passphrase ? std::string(v.passphrase->view()) : std::string("-"));
            else
                return "asked";
        },
        r.value().value);
}

class Credentials : public CommandFixture, public ::testing::WithParamInterface<CredCase> {
protected:
    // An encrypted stored key with passphrase "kp", made by ssh-keygen.
    Uuid store_key() {
        auto file = tmp.path / "id";
        std::string cmd = "ssh-keygen -q -t ed25519 -N kp -f '" + file.string() + "' >/dev/null";
        // ASSERT_EQ needs a void function, so a failed ssh-keygen is recorded here and the import
        // is still tried.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        auto m = lock(state->vault);
        // The passphrase goes in with the key, which is why stored_ignores_typed expects kp and
        // neither the typed t nor the saved s.
        return m->unlocked().value()->import_key("k", slurp(file), std::string_view("kp")).value();
    }
};

TEST_P(Credentials, ChoosesTheSecretByKindAndVault) {
    const CredCase& c = GetParam();
    SshAuth auth = SshAuth::password();
    if (c.vault != VaultState::Missing) {
        // The vault starts unlocked even for a locked row, so that it can be filled first; relock
        // below comes after the last write to it.
        put_vault(VaultState::Unlocked);
        if (c.saved) set_secret(kA, c.saved);
    }
    if (c.auth == Auth::KeyFile) auth = SshAuth::key("/no/such/key");
    // Without a vault there is nothing to import into, so a random id is used; the row still
    // expects vault.missing and not vault.keyNotFound.
    if (c.auth == Auth::StoredKey) auth = SshAuth::vault_key(c.vault == VaultState::Missing ? Uuid::v4() : store_key());
    if (c.auth == Auth::DeletedKey) auth = SshAuth::vault_key(Uuid::v4());
    if (c.vault == VaultState::Locked) relock();
    // Keeps nothing typed apart from an empty text: a null pointer gives nullopt, "" gives an
    // engaged optional.
    std::optional<std::string> typed;
    if (c.typed) typed = c.typed;
    auto r = ssh_credential(*state, make_connection(kA, "web", Protocol::Ssh, auth), typed);
    EXPECT_EQ(shown(r), c.expect);
    if (r.ok()) {
        if (const auto* f = std::get_if<SshCredential::KeyFile>(&r.value().value)) {
            EXPECT_EQ(f->path, "/no/such/key");
        }
        if (const auto* k = std::get_if<SshCredential::VaultKey>(&r.value().value)) {
            EXPECT_NE(k->text.view().find("OPENSSH PRIVATE KEY"), std::string_view::npos);
        }
    }
}

// GoogleTest needs each name to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Credentials, ::testing::ValuesIn(kCredCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CredentialHelpers = CommandFixture;

// A password jump host without a saved password asks for it once reached;
// one whose credential cannot be made fails as a jump credential.
TEST_F(CredentialHelpers, JumpHostCredentials) {
    put_vault(VaultState::Unlocked);
    Connection jump = make_connection(kJ, "bastion");
    auto asked = jump_credentials(*state, {jump});
    ASSERT_TRUE(asked.ok());
    // No saved password is a success here, while ssh_credential answers auth.passwordRequired for
    // the same lack.
    EXPECT_TRUE(std::holds_alternative<SshCredential::AskedPassword>(asked.value()[0].value));
    set_secret(kJ, "jp");
    auto good = jump_credentials(*state, {jump});
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(std::get<SshCredential::Password>(good.value()[0].value).password, "jp");
    jump.ssh_auth = SshAuth::vault_key(Uuid::v4());
    auto r = jump_credentials(*state, {jump});
    ASSERT_FALSE(r.ok());
    // The saved jp cannot replace a missing vault key, and the first part names the jump
    // credential rather than vault.keyNotFound.
    EXPECT_EQ(describe(r.error()).front().code, "ssh.jumpCredential");
}

TEST_F(CredentialHelpers, RememberSecretStoresOnlyATypedSecretWhenAsked) {
    const Uuid id = Uuid::parse(kA).value();
    // An empty optional means no complaint; value_or turns it into an empty list, so a wrong
    // success fails the comparison instead of being dereferenced.
    EXPECT_EQ(remember_secret(*state, id, "x", vault::Remember::Yes).value_or(std::vector<Part>{}),
              describe(UserError("vault.missing")));
    put_vault(VaultState::Locked);
    auto locked = remember_secret(*state, id, "x", vault::Remember::Yes);
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(parts_json(*locked), R"([{"code":"vault.locked","params":{}}])");
    unlock();
    EXPECT_FALSE(remember_secret(*state, id, std::nullopt, vault::Remember::Yes).has_value());
    EXPECT_FALSE(remember_secret(*state, id, "x", vault::Remember::No).has_value());
    // Shows after unlocking that the attempt on the locked vault, the absent text and Remember::No
    // all left nothing saved.
    EXPECT_EQ(saved(kA), std::nullopt);
    // An empty typed text is still a typed one: it is stored as "", which saved tells from
    // nullopt.
    EXPECT_FALSE(remember_secret(*state, id, "", vault::Remember::Yes).has_value());
    EXPECT_EQ(saved(kA), "");
    // A saved empty text then counts as no secret.
    auto r = ssh_credential(*state, make_connection(kA, "web"), std::nullopt);
    EXPECT_EQ(shown(r), "auth.passwordRequired");
}

} // namespace
