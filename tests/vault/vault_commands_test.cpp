#include "commands/vault/api_vault_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "commands/fake_command_shell.h"
#include "core/ids.h"
#include "fixtures/real_keyring_test.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

nlohmann::json intent_json(const VaultAuthorityIntent& intent) {
    return {{"expectedAccountRef", intent.expected_account_ref},
            {"expectedAuthorityRevision", intent.expected_authority_revision}};
}

std::string call_input(const nlohmann::json& input) { return nlohmann::json{{"input", input}}.dump(); }

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class ApiVaultCommands : public ::testing::Test {
protected:
    void SetUp() override { workspace_.sign_in(42); }

    CommandReply call(std::string_view command, const nlohmann::json& fields) {
        auto input = intent_json(workspace_.intent());
        for (const auto& [key, value] : fields.items()) input[key] = value;
        return harness_.call(command, call_input(input));
    }

    testing::VaultWorkspace workspace_;
    CommandHarness harness_;
};

TEST_F(ApiVaultCommands, DecoderRefusesWhatTheRecordsDoNotAllow) {
    const auto intent = intent_json(workspace_.intent());
    auto with = [&](nlohmann::json fields) {
        auto input = intent;
        for (const auto& [key, value] : fields.items()) input[key] = value;
        return input;
    };
    const nlohmann::json create = with({{"requestId", "request-decode"}, {"friendlyLabel", "Key"},
                                        {"secret", "sk-decode"}, {"syncPolicy", "desktop-only"}});
    const std::string prefix = "invalid args `input` for command `create_api_vault_entry`: ";
    struct Case {
        std::string arguments;
        std::string expected;
    };
    auto without = [&](std::string key) {
        auto input = create;
        input.erase(key);
        return call_input(input);
    };
    auto replaced = [&](std::string key, nlohmann::json value) {
        auto input = create;
        input[key] = value;
        return call_input(input);
    };
    const Case cases[] = {
        {call_input(nlohmann::json::array({"account.42", 1, "request-x", nullptr, "Key", "sk-x"})),
         prefix + "invalid length 8, expected struct CreateApiVaultEntryCommandInput with 9 elements"},
        {call_input(5), prefix + "invalid type: integer `5`, expected struct CreateApiVaultEntryCommandInput"},
        {without("secret"), prefix + "missing field `secret`"},
        {replaced("priority", nullptr), prefix + "invalid type: null, expected i64"},
        {replaced("isDefault", nullptr), prefix + "invalid type: null, expected a boolean"},
        {replaced("expectedAuthorityRevision", 3.0), prefix + "invalid type: floating point `3.0`, expected i64"},
        {replaced("expectedAuthorityRevision", "3"), prefix + "invalid type: string \"[redacted]\", expected i64"},
        {replaced("expectedAuthorityRevision", 9223372036854775808ull),
         prefix + "invalid value: integer `9223372036854775808`, expected i64"},
        {replaced("extra", 1),
         prefix + "unknown field `extra`, expected one of `expectedAccountRef`, `expectedAuthorityRevision`, "
                  "`requestId`, `provider`, `friendlyLabel`, `secret`, `priority`, `isDefault`, `syncPolicy`"},
        // A key written twice keeps its last value: the first would be refused for its type.
        {R"({"input":{"expectedAccountRef":"account.42","expectedAuthorityRevision":"x","expectedAuthorityRevision":1}})",
         prefix + "missing field `requestId`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection_text(harness_.call("create_api_vault_entry", c.arguments)), c.expected) << c.arguments;

    EXPECT_EQ(rejection_text(call("reveal_api_vault_entry",
                                  {{"entryId", "vault.entry.00000000000000000000000000000001"}, {"requestId", "x"}})),
              "invalid args `input` for command `reveal_api_vault_entry`: unknown field `requestId`, expected one of "
              "`expectedAccountRef`, `expectedAuthorityRevision`, `entryId`");
    EXPECT_EQ(rejection_text(call("update_api_vault_entry",
                                  {{"requestId", "request-u"}, {"entryId", "e"}, {"expectedRevision", 1},
                                   {"friendlyLabel", "K"}, {"priority", 0}, {"syncPolicy", "desktop-only"}})),
              "invalid args `input` for command `update_api_vault_entry`: missing field `isDefault`");
}

TEST_F(ApiVaultCommands, LockStateAnswersWhileLockedAndManageIsRefused) {
    EXPECT_EQ(call("read_api_vault_lock_state", {}).json, R"({"unlocked":false})");
    EXPECT_EQ(call("lock_api_vault", {}).json, R"({"unlocked":false})");
    EXPECT_EQ(rejection_text(call("read_api_vault", {})), "vault_locked_unlock_to_manage");
    EXPECT_EQ(rejection_text(call("reveal_api_vault_entry", {{"entryId", "x"}})), "vault_locked_unlock_to_reveal");
    EXPECT_EQ(call("unlock_api_vault", {}).json, R"({"unlocked":true})");
    EXPECT_EQ(call("unlock_api_vault", {}).json, R"({"unlocked":true})");
    EXPECT_EQ(call("read_api_vault_lock_state", {}).json, R"({"unlocked":true})");
}

TEST_F(ApiVaultCommands, NodeKeyInputsDecodeStrictlyAndScopesDefaultToNone) {
    ASSERT_FALSE(call("unlock_api_vault", {}).is_error);
    const std::string mint = "invalid args `input` for command `mint_node_agent_key`: ";
    const std::string revoke = "invalid args `input` for command `revoke_node_agent_key`: ";
    // Without scopes the list is empty, which the mint itself refuses.
    EXPECT_EQ(rejection_text(call("mint_node_agent_key", {{"requestId", "request-mint"}, {"agentId", "scout"},
                                                         {"label", "Scout"}})),
              "vault_agent_key_scope_invalid");
    EXPECT_EQ(rejection_text(call("mint_node_agent_key", {{"requestId", "request-mint"}, {"agentId", "scout"},
                                                         {"label", "Scout"}, {"scopes", {"node:read", 1}}})),
              mint + "invalid type: integer `1`, expected a string");
    EXPECT_TRUE(rejection_text(call("mint_node_agent_key", {{"requestId", "request-mint"}, {"agentId", "scout"},
                                                           {"label", "Scout"}, {"note", "x"}}))
                    .starts_with(mint + "unknown field `note`"));
    EXPECT_EQ(rejection_text(call("revoke_node_agent_key", {{"requestId", "request-revoke"}, {"keyId", "k"}})),
              revoke + "missing field `expectedRevision`");
    auto minted = call("mint_node_agent_key", {{"requestId", "request-mint"}, {"agentId", "scout"},
                                               {"label", "Scout"}, {"scopes", {"node:read"}}});
    ASSERT_FALSE(minted.is_error) << minted.json;
    const auto key_id = nlohmann::json::parse(minted.json)["entry"]["keyId"].get<std::string>();
    EXPECT_EQ(rejection_text(call("regenerate_node_agent_key",
                                  {{"requestId", "request-regen"}, {"keyId", key_id}, {"expectedRevision", 0}})),
              "vault_agent_key_revision_invalid");
}

TEST_F(ApiVaultCommands, AFullLengthRemoteLabelLeavesEveryVaultCommandAnswering) {
    ASSERT_FALSE(call("unlock_api_vault", {}).is_error);
    const std::string label = std::string(100, 'a') + " " + std::string(59, 'b');
    ASSERT_TRUE(workspace_.db()
                    .run("INSERT INTO vault_remote_metadata_projection VALUES ('account.42', 'phone.device.0001', "
                         "'vault.entry.remote-1', 'openai', 'OpenAI', ?1, 'api_key', 0, 0, 'verified', '[\"chat\"]', "
                         "'unknown', 'remote_metadata_only', 'mobile-only', 'active', 1, '2026-01-01T00:00:00.000Z')",
                         label)
                    .has_value());
    const auto read = call("read_api_vault", {});
    ASSERT_FALSE(read.is_error) << read.json;
    EXPECT_EQ(nlohmann::json::parse(read.json)["remoteMetadata"][0]["friendlyLabel"], label);
    const auto created = call("create_api_vault_entry", {{"requestId", "request-create"}, {"provider", "openai"}, {"friendlyLabel", "Key"},
                                                         {"secret", "sk-proj-remote-label-test-0001"},
                                                         {"syncPolicy", "desktop-only"}});
    ASSERT_FALSE(created.is_error) << created.json;
    EXPECT_FALSE(call("list_node_agent_keys", {{"requestId", "request-list"}}).is_error);
    EXPECT_FALSE(call("read_api_vault_lock_state", {}).is_error);
    const auto projection = call("read_api_vault_sync_projection", {});
    ASSERT_FALSE(projection.is_error) << projection.json;
    const auto value = nlohmann::json::parse(projection.json);
    EXPECT_TRUE(projection.json.starts_with(R"({"accountRef":"account.42","sourceDeviceId":)")) << projection.json;
    ASSERT_EQ(value["entries"].size(), 1u);  // this device's own entry, not the remote one
    EXPECT_EQ(value["entries"][0]["label"], "Key");
    EXPECT_EQ(projection.json.find("vault.secret."), std::string::npos);
}

// The provider the user connects once the vault exists is theirs already: no Vault
// command offers it for a claim, and the candidate staged with the schema stays.
TEST_F(ApiVaultCommands, AProviderConnectedOnceTheVaultExistsIsNoLegacyCandidate) {
    ASSERT_FALSE(call("unlock_api_vault", {}).is_error);
    auto connect = [this](std::string provider, std::string reference) {
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, "
                             "owner_account_id, credential_ref, status, assistant_available, state_revision, "
                             "updated_at) VALUES ('default', 1, ?1, 'api_key', 42, ?2, 'verified', 1, 1, "
                             "'2026-02-03T04:05:06Z')",
                             provider, reference)
                        .has_value());
    };
    auto candidates = [this] {
        const auto read = call("read_api_vault", {});
        EXPECT_FALSE(read.is_error) << read.json;
        return nlohmann::json::parse(read.json)["legacyCandidates"];
    };
    EXPECT_TRUE(candidates().empty());
    connect("OpenAI", "ref-connected-now");
    EXPECT_TRUE(candidates().empty());

    connect("OpenRouter", "ref-before-the-vault");
    workspace_.create_vault_schema_over_provider_state();
    const auto staged = candidates();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0]["providerId"], "openrouter");
    EXPECT_EQ(staged[0]["ownership"], "this-account-unclaimed");

    connect("Claude", "ref-connected-later");
    EXPECT_FALSE(call("read_api_vault_lock_state", {}).is_error);
    EXPECT_EQ(candidates(), staged);
    EXPECT_EQ(workspace_.count("SELECT COUNT(*) FROM vault_legacy_quarantine"), 1);
}

class ApiVaultCommandsKeyring : public testing::RealKeyringTest {};

// The whole road as the front end drives it, against the real Secret Service.
TEST_F(ApiVaultCommandsKeyring, UnlockCreateReadSelectUpdateRevealDeleteRead) {
    if (!scope_) return;
    testing::VaultWorkspace workspace(store_);
    workspace.sign_in(42);
    CommandHarness harness;
    const auto intent = workspace.intent();
    auto call = [&](std::string_view command, nlohmann::json fields) {
        auto input = intent_json(intent);
        for (const auto& [key, value] : fields.items()) input[key] = value;
        auto reply = harness.call(command, call_input(input));
        EXPECT_FALSE(reply.is_error) << command << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    };
    const std::string secret = "sk-proj-keyring-end-to-end-" + new_uuid_v4_hex();

    call("unlock_api_vault", {});
    auto created = call("create_api_vault_entry", {{"requestId", "request-e2e-create"}, {"provider", "openai"}, {"friendlyLabel", "Work"},
                                                   {"secret", "  " + secret + "  "}, {"syncPolicy", "desktop-only"}});
    const auto entry = created["snapshot"]["localEntries"][0];
    const std::string entry_id = entry["entryId"];
    EXPECT_EQ(entry["providerId"], "openai");
    const auto locator = workspace.db()
                             .query_scalar<std::string>("SELECT secret_ref FROM vault_entries WHERE entry_id = ?1",
                                                        entry_id)
                             .value();
    EXPECT_EQ(testing::secret_tool_lookup(locator), secret);

    auto replay = call("create_api_vault_entry", {{"requestId", "request-e2e-create"}, {"provider", "openai"}, {"friendlyLabel", "Work"},
                                                  {"secret", "other"}, {"syncPolicy", "desktop-only"}});
    EXPECT_EQ(replay["idempotent"], true);
    EXPECT_EQ(replay["receiptId"], created["receiptId"]);

    EXPECT_EQ(call("read_api_vault", {})["localEntries"].size(), 1u);
    auto selected = call("select_api_vault_entry",
                         {{"requestId", "request-e2e-select"}, {"entryId", entry_id}, {"expectedRevision", 1}});
    EXPECT_EQ(selected["snapshot"]["localEntries"][0]["revision"], 2);
    auto updated = call("update_api_vault_entry",
                        {{"requestId", "request-e2e-update"}, {"entryId", entry_id}, {"expectedRevision", 2},
                         {"friendlyLabel", "Renamed"}, {"priority", 3}, {"isDefault", true},
                         {"syncPolicy", "local-device-only"}});
    EXPECT_EQ(updated["snapshot"]["localEntries"][0]["friendlyLabel"], "Renamed");
    auto revealed = call("reveal_api_vault_entry", {{"entryId", entry_id}});
    EXPECT_EQ(revealed["value"], secret);
    auto deleted = call("delete_api_vault_entry",
                        {{"requestId", "request-e2e-delete"}, {"entryId", entry_id}, {"expectedRevision", 3}});
    EXPECT_TRUE(deleted["snapshot"]["localEntries"].empty());
    EXPECT_EQ(testing::secret_tool_lookup(locator), "");
    EXPECT_TRUE(call("read_api_vault", {})["localEntries"].empty());

    // The secret's bytes are in neither the database nor its write-ahead log.
    for (const auto* suffix : {"", "-wal"})
        EXPECT_EQ(file_text(workspace.root() / "system" / (std::string("orvel.db") + suffix)).find(secret),
                  std::string::npos)
            << suffix;
}

}  // namespace
}  // namespace orvel
