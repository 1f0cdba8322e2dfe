// The tree commands and the payload through handle_invoke, on a real vault
// file with the cheapest key derivation.
#include "lib/payload.hpp"
#include "support/command_fixture.hpp"

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

constexpr const char* kTreeA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTreeB = "22222222-2222-4222-8222-222222222222";

std::string save_args(const Connection& c, const char* secret_json, bool forget) {
    std::string args = R"({"connection":)" + connection_text(c);
    if (secret_json) args += std::string(R"(,"secret":)") + secret_json;
    return args + R"(,"forgetSecret":)" + (forget ? "true" : "false") + "}";
}

struct SaveCase {
    const char* name;
    bool forget;
    const char* secret; // JSON of the argument; null pointer: absent
    VaultState vault;
    const char* error;  // first code, "" for a payload
    const char* after;  // the saved secret afterwards (seen with the vault open); null: none
};

// Before each row the vault (when there is one) holds "old" for the connection.
const SaveCase kSaveCases[] = {
    {"keep_null_missing", false, "null", VaultState::Missing, "", nullptr},
    {"keep_absent_missing", false, nullptr, VaultState::Missing, "", nullptr},
    {"keep_empty_missing", false, R"("")", VaultState::Missing, "", nullptr},
    {"store_missing", false, R"("x")", VaultState::Missing, "vault.missing", nullptr},
    {"keep_null_locked", false, "null", VaultState::Locked, "", "old"},
    {"keep_empty_locked", false, R"("")", VaultState::Locked, "", "old"},
    {"store_locked", false, R"("x")", VaultState::Locked, "vault.locked", "old"},
    {"keep_null_unlocked", false, "null", VaultState::Unlocked, "", "old"},
    {"keep_empty_unlocked", false, R"("")", VaultState::Unlocked, "", "old"},
    {"store_unlocked", false, R"("x")", VaultState::Unlocked, "", "x"},
    {"store_spaces_unlocked", false, R"("  ")", VaultState::Unlocked, "", "  "},
    {"forget_null_missing", true, "null", VaultState::Missing, "vault.missing", nullptr},
    {"forget_empty_missing", true, R"("")", VaultState::Missing, "vault.missing", nullptr},
    {"forget_x_missing", true, R"("x")", VaultState::Missing, "vault.missing", nullptr},
    {"forget_null_locked", true, "null", VaultState::Locked, "vault.locked", "old"},
    {"forget_empty_locked", true, R"("")", VaultState::Locked, "vault.locked", "old"},
    {"forget_x_locked", true, R"("x")", VaultState::Locked, "vault.locked", "old"},
    {"forget_null_unlocked", true, "null", VaultState::Unlocked, "", nullptr},
    {"forget_empty_unlocked", true, R"("")", VaultState::Unlocked, "", nullptr},
    {"forget_x_unlocked", true, R"("x")", VaultState::Unlocked, "", nullptr},
};

class TreeSaveConnection : public CommandFixture, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(TreeSaveConnection, AppliesTheSecretRuleAfterSavingTheConnection) {
    const SaveCase& c = GetParam();
    if (c.vault != VaultState::Missing) {
        put_vault(VaultState::Unlocked);
        set_secret(kTreeA, "old");
        if (c.vault == VaultState::Locked) relock();
    }
    auto r = call("tree_save_connection", save_args(make_connection(kTreeA, "web"), c.secret, c.forget));
    EXPECT_EQ(code_of(r), c.error) << r.json;
    if (r.ok) {
        auto j = nlohmann::json::parse(r.json);
        EXPECT_EQ(j["connections"].size(), 1u);
        EXPECT_EQ(j["vault"]["status"], vault_state_name(c.vault));
    }
    // No roll-back: the connection stays saved whatever the vault said.
    auto list = ok_json("tree_list", "{}");
    ASSERT_EQ(list["connections"].size(), 1u);
    EXPECT_EQ(list["connections"][0]["name"], "web");
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "data" / "connections.json"));
    if (c.vault == VaultState::Locked) unlock();
    EXPECT_EQ(saved(kTreeA), c.after ? std::optional<std::string>(c.after) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, TreeSaveConnection, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

using TreeCommands = CommandFixture;

TEST_F(TreeCommands, StoreFailureLeavesTheVaultAlone) {
    put_vault(VaultState::Unlocked);
    Connection c = make_connection(kTreeA, "web");
    c.folder_id = Uuid::parse(kTreeB).value();
    auto r = call("tree_save_connection", save_args(c, R"("x")", false));
    EXPECT_EQ(code_of(r), "store.folderMissing");
    EXPECT_EQ(saved(kTreeA), std::nullopt);
}

TEST_F(TreeCommands, DeleteWithALockedVaultKeepsTheSecretsForLater) {
    put_vault(VaultState::Unlocked);
    ASSERT_TRUE(call("tree_save_connection", save_args(make_connection(kTreeA, "a"), R"("s")", false)).ok);
    ASSERT_TRUE(call("tree_save_connection", save_args(make_connection(kTreeB, "b"), R"("t")", false)).ok);
    relock();
    auto j = ok_json("tree_delete", std::string(R"({"id":")") + kTreeA + R"("})");
    ASSERT_EQ(j["connections"].size(), 1u);
    EXPECT_EQ(j["connections"][0]["id"], kTreeB);
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array());
    EXPECT_EQ(j["vault"]["status"], "locked");
    unlock();
    // The removed connection's secret is still listed once the vault is open.
    EXPECT_EQ(ok_json("tree_list", "{}")["savedSecrets"], nlohmann::json::array({kTreeA, kTreeB}));
    // With the vault open a delete takes the secrets with it.
    j = ok_json("tree_delete", std::string(R"({"id":")") + kTreeB + R"("})");
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kTreeA}));
}

TEST_F(TreeCommands, PayloadLeavesOutTheProviderKeysAndCarriesTheKeystoreReason) {
    put_vault(VaultState::Unlocked);
    set_secret(kAnthropicKeyId, "sk-ant");
    set_secret(kTreeB, "b");
    set_secret(kOpenAiKeyId, "sk-oai");
    set_secret(kTreeA, "a");
    auto j = ok_json("tree_list", "{}");
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kTreeA, kTreeB}));
    EXPECT_EQ(j["vault"], nlohmann::json::parse(R"({"status":"unlocked","keystoreError":"no desktop key store in tests"})"));
    relock();
    auto r = call("tree_list", "{}");
    EXPECT_EQ(r.json, R"({"folders":[],"connections":[],"savedSecrets":[],"vaultKeys":[],"vault":{"status":"locked",)"
                      R"("keystoreError":"no desktop key store in tests"}})");
}

TEST_F(TreeCommands, FindConnectionWantsTheProtocolToo) {
    add_connection(make_connection(kTreeA, "desk", Protocol::Rdp));
    EXPECT_TRUE(find_connection(*state, Uuid::parse(kTreeA).value(), Protocol::Rdp).ok());
    for (auto [id, protocol] : {std::pair{kTreeA, Protocol::Ssh}, std::pair{kTreeB, Protocol::Rdp}}) {
        auto r = find_connection(*state, Uuid::parse(id).value(), protocol);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(parts_json(describe(r.error())), R"([{"code":"conn.notFound","params":{}}])");
    }
}

TEST_F(TreeCommands, FolderSelfParentIsMissingWhenNewAndACycleWhenKnown) {
    const std::string self = std::string(R"({"folder":{"id":")") + kTreeA + R"(","parentId":")" + kTreeA + R"(","name":"f"}})";
    EXPECT_EQ(code_of(call("tree_save_folder", self)), "store.parentMissing");
    ASSERT_TRUE(call("tree_save_folder", std::string(R"({"folder":{"id":")") + kTreeA + R"(","parentId":null,"name":"f"}})").ok);
    EXPECT_EQ(code_of(call("tree_save_folder", self)), "store.cycle");
}

} // namespace
