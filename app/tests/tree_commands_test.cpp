// The tree commands and the payload through handle_invoke, on a real vault
// file with the cheapest key derivation.
#include "lib/payload.hpp"
#include "support/command_fixture.hpp"

#include <algorithm>
#include <set>

using namespace qarn;
using namespace qarn::app;
using namespace qarn::testing;

namespace {

// This id sorts before kTreeB. The payload test saves B's secret first and still expects kTreeA in
// front, so swapping the two values would break the expected lists.
constexpr const char* kTreeA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTreeB = "22222222-2222-4222-8222-222222222222";

// The secret goes into the text as it stands, so the caller passes JSON and not a plain string:
// R"("x")" for a text, "null" for an explicit null. A null pointer leaves the field out
// altogether. With "null" and false the result ends in ,"secret":null,"forgetSecret":false}.
std::string save_args(const Connection& c, const char* secret_json, bool forget) {
    std::string args = R"({"connection":)" + connection_text(c);
    if (secret_json) args += std::string(R"(,"secret":)") + secret_json;
    return args + R"(,"forgetSecret":)" + (forget ? "true" : "false") + "}";
}

// One row of the secret rule: what the command is given, the state of the vault at that moment,
// and what must come out. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores.
struct SaveCase {
    const char* name;
    bool forget;
    const char* secret; // JSON of the argument; null pointer: absent
    VaultState vault;
    const char* error; // first code, "" for a payload
    const char* after; // the saved secret afterwards (seen with the vault open); null: none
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

// Joins the command fixture with a row of the table. GoogleTest builds a new object of it for each
// row.
class TreeSaveConnection : public CommandFixture, public ::testing::WithParamInterface<SaveCase> {};

// Brings the vault into the row's state, saves the connection once, then checks three things: the
// answer, the stored connection and the secret that is left. The connection is checked on failing
// rows as well, because the store is written before the vault has its say.
TEST_P(TreeSaveConnection, AppliesTheSecretRuleAfterSavingTheConnection) {
    const SaveCase& c = GetParam();
    // The old secret has to go in while the vault is open, so a locked row starts unlocked and is
    // locked again afterwards. A row with a missing vault skips the whole block and has no old
    // secret.
    if (c.vault != VaultState::Missing) {
        put_vault(VaultState::Unlocked);
        set_secret(kTreeA, "old");
        if (c.vault == VaultState::Locked) relock();
    }
    auto r = call("tree_save_connection", save_args(make_connection(kTreeA, "web"), c.secret, c.forget));
    EXPECT_EQ(code_of(r), c.error) << r.json;
    if (r.ok) {
        // Only a successful answer is a payload with these fields. The status must equal the row's
        // starting state: a save neither creates, opens nor locks the vault.
        auto j = nlohmann::json::parse(r.json);
        EXPECT_EQ(j["connections"].size(), 1u);
        EXPECT_EQ(j["vault"]["status"], vault_state_name(c.vault));
    }
    // No roll-back: the connection stays saved whatever the vault said.
    auto list = ok_json("tree_list", "{}");
    // Stops the test here on a wrong count, since the next line reads element 0.
    ASSERT_EQ(list["connections"].size(), 1u);
    EXPECT_EQ(list["connections"][0]["name"], "web");
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "data" / "connections.json"));
    // The secret can be looked at only with the vault open, so a locked row is opened for the last
    // check. That is how store_locked shows that "old" survived the refused "x".
    if (c.vault == VaultState::Locked) unlock();
    // The null test comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(saved(kTreeA), c.after ? std::optional<std::string>(c.after) : std::nullopt);
}

// The last argument names each test after its row instead of its index, so a failure reads as
// store_locked and not as a number.
INSTANTIATE_TEST_SUITE_P(Table, TreeSaveConnection, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

using TreeCommands = CommandFixture;

// The connection names a folder that was not created, so the store refuses it. The vault is open
// and could take "x", yet nothing may be saved there: the secret is handled only after the store
// has accepted the connection.
TEST_F(TreeCommands, StoreFailureLeavesTheVaultAlone) {
    put_vault(VaultState::Unlocked);
    Connection c = make_connection(kTreeA, "web");
    c.folder_id = Uuid::parse(kTreeB).value();
    auto r = call("tree_save_connection", save_args(c, R"("x")", false));
    EXPECT_EQ(code_of(r), "store.folderMissing");
    EXPECT_EQ(saved(kTreeA), std::nullopt);
}

// Follows two secrets through two deletes. A is deleted while the vault is locked, so its secret
// stays behind; B is deleted with the vault open, and its secret goes too. A locked vault does not
// make the delete itself fail.
TEST_F(TreeCommands, DeleteWithALockedVaultKeepsTheSecretsForLater) {
    put_vault(VaultState::Unlocked);
    ASSERT_TRUE(call("tree_save_connection", save_args(make_connection(kTreeA, "a"), R"("s")", false)).ok);
    ASSERT_TRUE(call("tree_save_connection", save_args(make_connection(kTreeB, "b"), R"("t")", false)).ok);
    relock();
    auto j = ok_json("tree_delete", std::string(R"({"id":")") + kTreeA + R"("})");
    ASSERT_EQ(j["connections"].size(), 1u);
    EXPECT_EQ(j["connections"][0]["id"], kTreeB);
    // A locked vault gives an empty list, not null and not the ids known from before.
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array());
    EXPECT_EQ(j["vault"]["status"], "locked");
    unlock();
    // The removed connection's secret is still listed once the vault is open.
    EXPECT_EQ(ok_json("tree_list", "{}")["savedSecrets"], nlohmann::json::array({kTreeA, kTreeB}));
    // With the vault open a delete takes the secrets with it.
    j = ok_json("tree_delete", std::string(R"({"id":")") + kTreeB + R"("})");
    // A's id is still there: deleting B removes B's secret and does not sweep up what the earlier
    // delete left.
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kTreeA}));
}

// The four secrets go in out of order, with provider keys mixed among connection ids. The payload
// must list the two connection ids alone, sorted.
TEST_F(TreeCommands, PayloadLeavesOutTheProviderKeysAndCarriesTheKeystoreReason) {
    put_vault(VaultState::Unlocked);
    set_secret(kAnthropicKeyId, "sk-ant");
    set_secret(kTreeB, "b");
    set_secret(kOpenAiKeyId, "sk-oai");
    set_secret(kTreeA, "a");
    auto j = ok_json("tree_list", "{}");
    EXPECT_EQ(j["savedSecrets"], nlohmann::json::array({kTreeA, kTreeB}));
    EXPECT_EQ(j["vault"],
              nlohmann::json::parse(R"({"status":"unlocked","keystoreError":"no desktop key store in tests"})"));
    // The locked answer is compared as text, not as parsed JSON, which also pins the order of the
    // fields. The revision is still 0 although four secrets were set: it counts changes to the
    // tree, not to the vault.
    relock();
    auto r = call("tree_list", "{}");
    EXPECT_EQ(r.json, R"({"folders":[],"connections":[],"savedSecrets":[],"vaultKeys":[],"vault":{"status":"locked",)"
                      R"("keystoreError":"no desktop key store in tests"},"revision":0})");
}

// The first pair in the loop has a known id with the wrong protocol, the second an unknown id with
// the right one. Both must give the same conn.notFound without parameters.
TEST_F(TreeCommands, FindConnectionWantsTheProtocolToo) {
    add_connection(make_connection(kTreeA, "desk", Protocol::Rdp));
    EXPECT_TRUE(find_connection(*state, Uuid::parse(kTreeA).value(), Protocol::Rdp).ok());
    for (auto [id, protocol] : {std::pair{kTreeA, Protocol::Ssh}, std::pair{kTreeB, Protocol::Rdp}}) {
        auto r = find_connection(*state, Uuid::parse(id).value(), protocol);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(parts_json(describe(r.error())), R"([{"code":"conn.notFound","params":{}}])");
    }
}

// The same request fails in two ways depending on the store. At first the folder is unknown, so
// its parent, which is itself, cannot be found. Once it is saved at the top level the parent
// exists, and the check for cycles refuses it.
TEST_F(TreeCommands, FolderSelfParentIsMissingWhenNewAndACycleWhenKnown) {
    const std::string self =
        std::string(R"({"folder":{"id":")") + kTreeA + R"(","parentId":")" + kTreeA + R"(","name":"f"}})";
    EXPECT_EQ(code_of(call("tree_save_folder", self)), "store.parentMissing");
    ASSERT_TRUE(
        call("tree_save_folder", std::string(R"({"folder":{"id":")") + kTreeA + R"(","parentId":null,"name":"f"}})")
            .ok);
    EXPECT_EQ(code_of(call("tree_save_folder", self)), "store.cycle");
}

// The page's copy after a change answer, patched as the page does it:
// records replaced in place or appended, removed ids dropped, and for the
// touched ids the saved secrets as the change lists them.
nlohmann::json patched(nlohmann::json page, const nlohmann::json& reply) {
    const nlohmann::json& change = reply["change"];
    // Holds just the removed ids while the lists are rebuilt. The changed connections join further
    // down, on purpose: added here, they would be dropped from the kept records and appended at
    // the end instead of being replaced where they stand.
    std::set<std::string> touched(change["removed"].begin(), change["removed"].end());
    for (const char* list : {"folders", "connections"}) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& r : page[list])
            if (!touched.count(r["id"])) kept.push_back(r);
        for (const auto& r : change[list]) {
            auto at = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k["id"] == r["id"]; });
            if (at != kept.end())
                *at = r;
            else
                kept.push_back(r);
        }
        page[list] = kept;
    }
    // From here on a changed connection counts as touched too, so its old entry in savedSecrets is
    // dropped and the change alone decides. After a rename the change lists the id and it comes
    // back; after a forget it does not, and the id is gone.
    for (const auto& c : change["connections"])
        touched.insert(c["id"].get<std::string>());
    std::set<std::string> secrets;
    for (const auto& id : page["savedSecrets"])
        if (!touched.count(id)) secrets.insert(id.get<std::string>());
    for (const auto& id : change["savedSecrets"])
        secrets.insert(id.get<std::string>());
    // A std::set becomes a JSON array in sorted order, which is why the other side of the
    // comparison goes through with_sorted_secrets.
    page["savedSecrets"] = secrets;
    // The next command sends this value as since; without the update the page would count as
    // behind from the second step on.
    page["revision"] = reply["revision"];
    return page;
}

// JSON arrays are equal only when their order is too, so the listed secrets are sorted the same
// way as in patched. The folders and connections keep their order and are compared with it.
nlohmann::json with_sorted_secrets(nlohmann::json payload) {
    std::set<std::string> ids(payload["savedSecrets"].begin(), payload["savedSecrets"].end());
    payload["savedSecrets"] = ids;
    return payload;
}

constexpr const char* kFolderA = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kFolderB = "b0000000-0000-4000-8000-000000000002";

// A null parent is written as an explicit "parentId":null, meaning the top level. The pointer is
// tested first because a JSON string cannot be built from a null pointer.
std::string folder_args(const char* id, const char* name, const char* parent) {
    nlohmann::json f = {{"id", id}, {"parentId", parent ? nlohmann::json(parent) : nlohmann::json()}, {"name", name}};
    return nlohmann::json({{"folder", f}}).dump();
}

// Each tree command given the page's revision answers with its change alone,
// and the page's copy patched with it is what tree_list lists afterwards.
TEST_F(TreeCommands, AChangeAnswerPatchesThePageIntoTheListedTree) {
    // The vault stays open throughout, since a locked one would list no secrets and refuse to save
    // them.
    put_vault(VaultState::Unlocked);
    Connection in_b = make_connection(kTreeA, "web");
    in_b.folder_id = Uuid::parse(kFolderB).value();
    Connection jumping = make_connection(kTreeB, "behind");
    jumping.jump_host_id = in_b.id;
    // A copy taken after the folder was set, so a save of it changes the name and nothing else.
    Connection renamed = in_b;
    renamed.name = "web-2";
    // The order matters: each step works on the tree the steps before it left. The secrets column
    // counts ids in the change, not in the vault, so the connection jumping through "web" has 0
    // although the secret of "web" is saved by then.
    struct Step {
        const char* name;
        const char* cmd;
        std::string args;
        std::size_t records; // folders and connections in the change
        std::size_t removed;
        std::size_t secrets;
    } steps[] = {
        {"a folder", "tree_save_folder", folder_args(kFolderA, "A", nullptr), 1, 0, 0},
        {"a folder inside", "tree_save_folder", folder_args(kFolderB, "B", kFolderA), 1, 0, 0},
        {"a connection with its secret", "tree_save_connection", save_args(in_b, R"("s")", false), 1, 0, 1},
        {"one jumping through it", "tree_save_connection", save_args(jumping, "null", false), 1, 0, 0},
        {"a rename keeps the secret", "tree_save_connection", save_args(renamed, "null", false), 1, 0, 1},
        {"a folder renamed", "tree_save_folder", folder_args(kFolderA, "A2", nullptr), 1, 0, 0},
        {"the secret forgotten", "tree_save_connection", save_args(renamed, "null", true), 1, 0, 0},
        {"and saved again", "tree_save_connection", save_args(renamed, R"("t")", false), 1, 0, 1},
        // Below A: B and the connection in it; the jump host of the other is cleared.
        {"a folder deleted", "tree_delete", std::string(R"({"id":")") + kFolderA + R"("})", 1, 3, 0},
    };
    nlohmann::json page = ok_json("tree_list", "{}");
    ASSERT_EQ(page["revision"], 0);
    for (const auto& s : steps) {
        // The revision is taken from the patched page, not from the store, so a wrong revision in
        // one answer shows up as a missing change in the next.
        auto args = nlohmann::json::parse(s.args);
        args["since"] = page["revision"];
        auto reply = ok_json(s.cmd, args.dump());
        ASSERT_TRUE(reply.contains("change")) << s.name << ": " << reply.dump();
        const auto& change = reply["change"];
        EXPECT_EQ(change["folders"].size() + change["connections"].size(), s.records) << s.name;
        EXPECT_EQ(change["removed"].size(), s.removed) << s.name;
        EXPECT_EQ(change["savedSecrets"].size(), s.secrets) << s.name;
        page = patched(page, reply);
        // Compared after each step, so that a mismatch names the step that caused it.
        EXPECT_EQ(page, with_sorted_secrets(ok_json("tree_list", "{}"))) << s.name;
    }
    // The connection left is "behind"; its jump host went with the folder, and the field stays in
    // the record as null.
    EXPECT_EQ(page["connections"][0]["jumpHostId"], nullptr);
    // Nine steps from revision 0: each command counts once, even the delete that removed three
    // records and altered a fourth, and the saves that changed just the secret.
    EXPECT_EQ(page["revision"], 9);
}

// A page that is behind (another change came between, or it holds no
// revision) gets the whole payload, which keeps every field it had.
TEST_F(TreeCommands, APageBehindGetsTheWholePayload) {
    const std::string save = save_args(make_connection(kTreeA, "web"), "null", false);
    ASSERT_TRUE(call("tree_save_connection", save).ok);
    add_connection(make_connection(kTreeB, "beside")); // a change the page did not see
    struct Row {
        const char* name;
        std::optional<int> offset; // `since` as the store's revision plus this; none: absent
        bool change;
    } rows[] = {
        {"absent", std::nullopt, false},
        {"one behind", -1, false},
        {"current", 0, true},
        {"ahead", 5, false},
    };
    for (const auto& r : rows) {
        auto args = nlohmann::json::parse(save);
        // Read again for each row, because the save of the row before has moved the revision. Only
        // an exact match earns a change: a since that is 5 ahead is answered like one that is
        // behind.
        if (r.offset) args["since"] = static_cast<std::int64_t>(lock(state->store)->revision()) + *r.offset;
        auto reply = ok_json("tree_save_connection", args.dump());
        EXPECT_EQ(reply.contains("change"), r.change) << r.name;
        if (r.change) continue;
        for (const char* field : {"folders", "connections", "savedSecrets", "vaultKeys", "vault", "revision"})
            EXPECT_TRUE(reply.contains(field)) << r.name << " " << field;
        // Two connections although the save touched one: "beside", which the page had not seen,
        // must be in the answer.
        EXPECT_EQ(reply["connections"].size(), 2u) << r.name;
        EXPECT_EQ(reply["revision"], lock(state->store)->revision()) << r.name;
    }
    auto null_since = nlohmann::json::parse(save);
    null_since["since"] = nullptr;
    EXPECT_FALSE(ok_json("tree_save_connection", null_since.dump()).contains("change")) << "null is absent";
    auto text_since = nlohmann::json::parse(save);
    text_since["since"] = "3";
    // rfind from position 0 can match only at the start, so this asks whether the code begins with
    // "text:", a plain message in place of an error code.
    EXPECT_EQ(code_of(call("tree_save_connection", text_since.dump())).rfind("text:", 0), 0u)
        << "a revision is a number";
}

} // namespace
