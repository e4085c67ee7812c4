/*
 * Follows a node agent key through minting, listing, revoking, regenerating and verification. A
 * key lives in two places: the database row holds its SHA-256 digest and a locator, and the
 * credential store holds the secret under that locator. Commands carry a request id that is bound
 * to their content, so a repeat returns the earlier receipt and different content under the same
 * id is a conflict. Changes to an existing key must also name its current revision. NodeAgentKeys
 * drives the commands; NodeKeyAuthentication builds on it and plants rows directly to reach states
 * that minting does not produce.
 */
#include "vault/node_agent_keys.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/sha256.h"
#include "vault/node_key_authentication.h"
#include "vault_test_support.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;

// The member order matters: store_ is built from workspace_.root(), so workspace_ has to be
// declared before it. device_id_ stays empty until SetUp has signed in and opened the device.
class NodeAgentKeys : public ::testing::Test {
protected:
    // Account 42 is signed in before its device is opened, and the number matches the "account.42"
    // owner used throughout.
    void SetUp() override {
        workspace_.sign_in(42);
        device_id_ = open_vault_command_context_device(workspace_.db(), "account.42").value();
    }

    // Each helper builds a context of its own, so no context is carried from one command to the
    // next. Another owner can be passed to act as a second account.
    VaultCommandContext context(std::string owner = "account.42") {
        return {std::move(owner), device_id_, workspace_.db(), *store_, {}};
    }

    Result<NodeAgentKeyOperationResult> mint(std::string request_id, std::string agent, std::string label = "Scout",
                                             std::vector<std::string> scopes = {"node:read", "node:health"}) {
        auto c = context();
        return mint_vault_agent_key(c, request_id, agent, label, scopes);
    }
    Result<NodeAgentKeyOperationResult> revoke(std::string request_id, const std::string& key, std::int64_t revision) {
        auto c = context();
        return revoke_vault_agent_key(c, request_id, key, revision);
    }
    Result<NodeAgentKeyOperationResult> regenerate(std::string request_id, const std::string& key,
                                                   std::int64_t revision) {
        auto c = context();
        return regenerate_vault_agent_key(c, request_id, key, revision);
    }
    Result<NodeAgentKeyList> list(std::string request_id) {
        auto c = context();
        return list_vault_agent_keys(c, request_id);
    }
    // Verification takes only the database: the stored digest is enough, so neither the device nor
    // the credential store is involved.
    Result<NodeAgentKeyPrincipal> verify(std::string_view key, std::string_view scope = "node:read") {
        return verify_node_agent_key(workspace_.db(), "account.42", key, scope);
    }
    // Expects one text value, with ?1 bound to the id; some tests pass a receipt id here. A
    // missing row makes value() fail.
    std::string column(const std::string& sql, const std::string& key_id) {
        return workspace_.db().query_scalar<std::string>(sql, key_id).value();
    }
    std::int64_t count(const std::string& sql) { return workspace_.count(sql); }
    // Counts everything in the credential store, not just node keys, so tests compare it with a
    // count taken earlier instead of with a fixed number.
    std::size_t key_secrets() { return workspace_.memory().entry_count(); }

    testing::VaultWorkspace workspace_;
    std::unique_ptr<VaultCredentialStore> store_ = make_os_vault_credential_store(workspace_.root());
    std::string device_id_;
};

TEST_F(NodeAgentKeys, MintShowsTheKeyOnceAndStoresOnlyItsDigest) {
    const auto before = key_secrets();
    // The padding, the capital letter and the repeated scope are there to be normalised: the
    // fields are trimmed, the agent id is lowercased, and the scopes are sorted without
    // duplicates.
    auto minted = mint("request-mint-1", "  Scout-1 ", "  Scout key ", {" node:read ", "node:health", "node:read"});
    ASSERT_TRUE(minted.has_value()) << minted.error();
    ASSERT_TRUE(minted->revealed_key.has_value());
    const auto secret = *minted->revealed_key;
    // The 11 characters of "orvel_node_" plus 43 from the URL-safe base64 alphabet, the length 32
    // bytes take without padding.
    ASSERT_EQ(secret.size(), 54u);
    EXPECT_EQ(secret.substr(0, 11), "orvel_node_");
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 11),
              std::string::npos);
    const auto& entry = minted->entry;
    // The 16 characters of "vault.agent.key." plus 32 more; the receipt id below has a prefix of
    // 20, which makes 52.
    EXPECT_EQ(entry.key_id.size(), 48u);
    EXPECT_TRUE(entry.key_id.starts_with("vault.agent.key."));
    EXPECT_EQ(entry.agent_id, "scout-1");
    EXPECT_EQ(entry.label, "Scout key");
    EXPECT_EQ(entry.scopes, (std::vector<std::string>{"node:health", "node:read"}));
    EXPECT_EQ(entry.state, "active");
    EXPECT_EQ(entry.revision, 1);
    EXPECT_FALSE(entry.revoked_at || entry.last_used_at);
    EXPECT_FALSE(minted->idempotent);
    EXPECT_EQ(minted->receipt_id.size(), 52u);
    // The digest covers the whole key including its prefix, so verification has to hash the
    // presented text unchanged.
    EXPECT_EQ(column("SELECT key_hash FROM vault_agent_keys WHERE key_id = ?1", entry.key_id), sha256_hex(secret));
    EXPECT_EQ(column("SELECT scopes_json FROM vault_agent_keys WHERE key_id = ?1", entry.key_id),
              R"(["node:health","node:read"])");
    EXPECT_EQ(key_secrets(), before + 1);
    const auto locator = column("SELECT secret_ref FROM vault_agent_keys WHERE key_id = ?1", entry.key_id);
    // The 19 characters of "vault.agent.secret." plus 32 more.
    EXPECT_EQ(locator.size(), 51u);
    EXPECT_EQ(store_->read_secret(kNodeAgentKeyService, locator).value(), secret);
    EXPECT_EQ(
        column("SELECT result || ' ' || detail_code FROM vault_agent_key_receipts WHERE key_id = ?1", entry.key_id),
        "minted vault_agent_key_secret_shown_once");

    // The same request with the agent id in another case and the scopes in another order.
    auto replay = mint("request-mint-1", "SCOUT-1", "Scout key", {"node:health", "node:read"});
    // The request is compared after normalisation, which is why the other spelling counts as the
    // same request.
    ASSERT_TRUE(replay.has_value()) << replay.error();
    EXPECT_TRUE(replay->idempotent);
    // A replay returns the receipt and the entry but not the secret, so a caller who lost the
    // first answer has to regenerate the key.
    EXPECT_FALSE(replay->revealed_key.has_value());
    EXPECT_EQ(replay->receipt_id, minted->receipt_id);
    EXPECT_EQ(replay->entry.key_id, entry.key_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 1);
    EXPECT_EQ(mint("request-mint-1", "scout-1", "Other label").error(), "vault_agent_key_request_id_conflict");
    // Request ids are shared between actions, so a list cannot reuse the id of a mint.
    EXPECT_EQ(list("request-mint-1").error(), "vault_agent_key_request_id_conflict");

    // Request ids are bound per owner.
    workspace_.sign_in(43);
    auto other = context("account.43");
    std::vector<std::string> scopes{"node:read"};
    // The agent name is also free again under another owner, so the limit of one key per agent
    // applies per account.
    EXPECT_TRUE(mint_vault_agent_key(other, "request-mint-1", "scout-1", "Scout key", scopes).has_value());
}

TEST_F(NodeAgentKeys, MintRefusesBadFieldsAndWritesNothing) {
    // A control character inside the label, where trimming cannot remove it.
    const std::string tab_label = "Scout\tkey";
    struct Case {
        std::string agent, label;
        std::vector<std::string> scopes;
        std::string error;
    };
    // Scopes must match exactly, so "NODE:READ" is refused although agent ids are lowercased. The
    // lengths 81 and 121 are one over their limits, and the last label is refused because it looks
    // like an API key.
    const std::vector<Case> cases = {
        {"scout", "Scout", {}, "vault_agent_key_scope_invalid"},
        {"scout", "Scout", {"node:admin"}, "vault_agent_key_scope_invalid"},
        {"scout", "Scout", {"NODE:READ"}, "vault_agent_key_scope_invalid"},
        {std::string(81, 'a'), "Scout", {"node:read"}, "vault_agent_id_invalid"},
        {"scout/1", "Scout", {"node:read"}, "vault_agent_id_invalid"},
        {"   ", "Scout", {"node:read"}, "vault_agent_id_invalid"},
        {"scout", std::string(121, 'l'), {"node:read"}, "vault_agent_key_label_invalid_or_secret_shaped"},
        {"scout", tab_label, {"node:read"}, "vault_agent_key_label_invalid_or_secret_shaped"},
        {"scout",
         "sk-proj-abcdefghijklmnopqrstuvwxyz",
         {"node:read"},
         "vault_agent_key_label_invalid_or_secret_shaped"},
    };
    const auto before = key_secrets();
    // The same request id serves every row. A refused mint stores no receipt, so the id stays
    // unbound and no conflict arises.
    for (const auto& c : cases) EXPECT_EQ(mint("request-refused", c.agent, c.label, c.scopes).error(), c.error);
    EXPECT_EQ(mint("bad id", "scout").error(), "vault_request_id_invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys") + count("SELECT COUNT(*) FROM vault_agent_key_receipts"),
              0);
    // No refusal may leave a secret behind in the credential store.
    EXPECT_EQ(key_secrets(), before);
    // The bounds themselves are accepted.
    std::string agent_80, label_120;
    while (agent_80.size() < 80) agent_80 += "a-";
    while (label_120.size() < 120) label_120 += "ab-";
    // The loops land exactly on the limits: 40 times "a-" is 80 characters and 40 times "ab-" is
    // 120.
    EXPECT_TRUE(mint("request-bounds", agent_80, label_120).has_value());
}

TEST_F(NodeAgentKeys, OneKeyPerAgentEvenWhenTheFirstIsRevoked) {
    auto first = mint("request-first", "scout").value();
    const auto secrets = key_secrets();
    // "Scout" becomes "scout" and meets the existing key, although the request id is new.
    EXPECT_EQ(mint("request-second", "Scout").error(), "vault_agent_key_agent_already_exists");
    EXPECT_EQ(key_secrets(), secrets);  // the second secret was deleted again
    ASSERT_TRUE(revoke("request-revoke", first.entry.key_id, 1).has_value());
    // A revoked row still occupies its agent. Regenerating that key is the way to make the agent
    // usable again.
    EXPECT_EQ(mint("request-third", "scout").error(), "vault_agent_key_agent_already_exists");
    // The two refused mints left no receipt.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = 'agent-key.mint'"), 1);
}

TEST_F(NodeAgentKeys, ListOrdersKeysAndCommitsItsReceiptBeforeReading) {
    // The labels are chosen against the mint order and the agent names: zed and bob share "Alpha",
    // and bob is revoked below, so sorting by label alone would not put him last.
    auto zed = mint("request-zed", "zed", "Alpha").value();
    auto amy = mint("request-amy", "amy", "Beta").value();
    auto bob = mint("request-bob", "bob", "Alpha").value();
    ASSERT_TRUE(revoke("request-revoke-bob", bob.entry.key_id, 1).has_value());
    auto listed = list("request-list-1");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> agents;
    for (const auto& key : listed->keys) agents.push_back(key.agent_id);
    EXPECT_EQ(agents, (std::vector<std::string>{"zed", "amy", "bob"}));  // active first, then by label
    EXPECT_EQ(listed->account_ref, "account.42");
    // Three mints, one revoke and the list's own receipt, which is there because it is committed
    // before the receipts are read.
    ASSERT_EQ(listed->receipts.size(), 5u);
    // Newest first; receipts of one instant follow their ids, so the list's own
    // receipt need not lead when the revoke shares its time.
    for (std::size_t i = 1; i < listed->receipts.size(); ++i) {
        const auto& newer = listed->receipts[i - 1];
        const auto& older = listed->receipts[i];
        EXPECT_TRUE(newer.occurred_at > older.occurred_at ||
                    (newer.occurred_at == older.occurred_at && newer.receipt_id > older.receipt_id))
            << i;
    }
    const auto own = std::find_if(listed->receipts.begin(), listed->receipts.end(),
                                  [](const auto& receipt) { return receipt.action == "agent-key.list"; });
    ASSERT_NE(own, listed->receipts.end());
    EXPECT_EQ(own->occurred_at, listed->receipts[0].occurred_at);
    // A list concerns no single key, so its receipt names none.
    EXPECT_FALSE(own->key_id.has_value());
    EXPECT_FALSE(listed->idempotent);
    const auto json = nlohmann::json::parse(encode_node_agent_key_list(*listed));
    EXPECT_EQ(json["keys"][2]["revokedAt"].is_string(), true);
    // An unset time is written as null and not left out.
    EXPECT_EQ(json["keys"][0]["lastUsedAt"], nullptr);
    // The encoded list must carry neither the digest field nor the locator of a secret.
    EXPECT_EQ(json.dump().find("key_hash"), std::string::npos);
    EXPECT_EQ(json.dump().find("vault.agent.secret."), std::string::npos);

    auto replay = list("request-list-1").value();
    EXPECT_TRUE(replay.idempotent);
    EXPECT_EQ(replay.receipt_id, listed->receipt_id);
    // The replay wrote nothing, so there are still five.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 5);

    // 120 receipts: the list shows the newest 100.
    for (int i = 0; i < 115; ++i) ASSERT_TRUE(list("request-list-many-" + std::to_string(i)).has_value());
    // This list adds a receipt of its own, so 121 are stored by now and the cap takes effect.
    EXPECT_EQ(list("request-list-last").value().receipts.size(), 100u);

    // A key row the read refuses fails the list, after its receipt was committed.
    ASSERT_TRUE(workspace_.db()
                    .run("UPDATE vault_agent_keys SET scopes_json = '{}' WHERE key_id = ?1", amy.entry.key_id)
                    .has_value());
    const auto receipts = count("SELECT COUNT(*) FROM vault_agent_key_receipts");
    EXPECT_EQ(list("request-list-broken").error(), "vault_agent_key_scopes_storage_invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), receipts + 1);
    // The retry finds its receipt and does not write a second one, but it still reads the keys and
    // so fails in the same way.
    EXPECT_EQ(list("request-list-broken").error(), "vault_agent_key_scopes_storage_invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), receipts + 1);
    (void)zed;
}

// The receipts of a list that cannot be queried, and one whose row cannot be
// read, fail with their own texts; a replay reaches the receipts without writing.
TEST_F(NodeAgentKeys, ListReceiptFailuresNameTheQueryOrTheRow) {
    ASSERT_TRUE(list("request-list-1").has_value());
    auto& db = workspace_.db();
    // A view takes over the table's name, so the code under test runs unchanged while the test
    // decides what each column yields. SQLite refuses inserts into a plain view, so the list has
    // to be a replay that writes nothing.
    ASSERT_TRUE(db.execute("ALTER TABLE vault_agent_key_receipts RENAME TO moved_receipts"));
    // Every column the replay's lookup reads is sound; occurred_at fails when a row is read.
    ASSERT_TRUE(db.execute("CREATE VIEW vault_agent_key_receipts AS SELECT owner_account_ref, receipt_id, request_id, "
                           "request_hash, action, key_id, result, detail_code, json('not json') AS occurred_at "
                           "FROM moved_receipts"));
    // The statement prepares without trouble because json() is evaluated when a row is stepped.
    // The failure therefore belongs to a row, and the text says "receipt" in the singular.
    EXPECT_EQ(list("request-list-1").error(), "Unable to read ORVEL Node key receipt: malformed JSON");
    // With result and the columns after it gone, preparing the statement already fails, and the
    // text says "receipts". The replay's lookup still finds the columns it needs.
    ASSERT_TRUE(db.execute("DROP VIEW vault_agent_key_receipts; CREATE VIEW vault_agent_key_receipts AS SELECT "
                           "owner_account_ref, receipt_id, request_id, request_hash, action, key_id FROM moved_receipts"));
    // A connection of its own, so the statement is prepared against the changed schema.
    auto fresh = open_workspace_db(workspace_.root()).value();
    VaultCommandContext on_fresh{"account.42", device_id_, fresh, *store_, {}};
    EXPECT_EQ(list_vault_agent_keys(on_fresh, "request-list-1").error(),
              "Unable to read ORVEL Node key receipts: no such column: result");
}

TEST_F(NodeAgentKeys, RevokeRefusesTheKeyAndRemovesItsSecret) {
    auto minted = mint("request-mint", "scout").value();
    const auto secret = *minted.revealed_key;
    const auto& key_id = minted.entry.key_id;
    const auto locator = column("SELECT secret_ref FROM vault_agent_keys WHERE key_id = ?1", key_id);
    // Shows that the key works beforehand, so the later refusal can be put down to the revoke.
    ASSERT_TRUE(verify(secret).has_value());

    // A revision starts at 1, so 0 is refused as invalid and not as a mismatch. None of these
    // refusals binds the request id, which the successful revoke below uses again.
    EXPECT_EQ(revoke("request-revoke", key_id, 0).error(), "vault_agent_key_revision_invalid");
    // The part after the prefix must be lowercase; the same shape with 'a' passes the check and
    // fails only because no such key exists.
    EXPECT_EQ(revoke("request-revoke", "vault.agent.key." + std::string(32, 'A'), 1).error(),
              "vault_agent_key_id_invalid");
    EXPECT_EQ(revoke("request-revoke", "vault.agent.key." + std::string(32, 'a'), 1).error(),
              "vault_agent_key_not_found");
    auto revoked = revoke("request-revoke", key_id, 1);
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    EXPECT_EQ(revoked->entry.state, "revoked");
    // Each change to the key raises the revision by one, from 1 to 2 here, and the next change has
    // to name the new number.
    EXPECT_EQ(revoked->entry.revision, 2);
    EXPECT_TRUE(revoked->entry.revoked_at.has_value());
    EXPECT_FALSE(revoked->revealed_key || revoked->idempotent);
    EXPECT_EQ(store_->read_secret(kNodeAgentKeyService, locator).error(), "vault_secure_storage_read_failed");
    // A revoked key gets the same answer as one that was never minted, so the caller cannot tell
    // the two apart.
    EXPECT_EQ(verify(secret).error(), "unauthorized_node_key");

    // Revision 1 is out of date by now, yet the replay succeeds, so the request id is looked up
    // before the revision is compared.
    auto replay = revoke("request-revoke", key_id, 1).value();
    EXPECT_TRUE(replay.idempotent);
    EXPECT_EQ(replay.receipt_id, revoked->receipt_id);
    // The revision belongs to the bound content, so changing it under the same request id is a
    // conflict.
    EXPECT_EQ(revoke("request-revoke", key_id, 2).error(), "vault_agent_key_request_id_conflict");
    // The revision is current here and stale on the next line; a key already revoked and an
    // outdated revision share one error.
    EXPECT_EQ(revoke("request-revoke-again", key_id, 2).error(), "vault_agent_key_revision_conflict_or_revoked");
    EXPECT_EQ(revoke("request-revoke-stale", key_id, 1).error(), "vault_agent_key_revision_conflict_or_revoked");
}

TEST_F(NodeAgentKeys, RevokeSucceedsWhenTheSecretCannotBeDeleted) {
    auto minted = mint("request-mint", "scout").value();
    // Makes the credential store refuse deletions. The revoke still has to hold, because
    // verification depends on the database row and not on the stored secret.
    workspace_.memory().inject_failure(CredentialOperation::remove,
                                       CredentialError{CredentialErrorKind::delete_failed, "keyring said no"});
    auto revoked = revoke("request-revoke", minted.entry.key_id, 1);
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    EXPECT_EQ(revoked->entry.state, "revoked");
    workspace_.memory().clear_failures();
    // Found by its request: receipts of one instant are listed by id, not by age.
    const auto listed = list("request-list");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    const auto receipt = std::find_if(listed->receipts.begin(), listed->receipts.end(),
                                      [](const auto& r) { return r.request_id == "request-revoke"; });
    ASSERT_NE(receipt, listed->receipts.end());
    // The leftover secret is not hidden: the receipt records that its cleanup is still pending.
    EXPECT_EQ(receipt->detail_code, "vault_agent_key_revoked_keyring_cleanup_pending");
}

TEST_F(NodeAgentKeys, RegenerateGivesANewSecretAndRetiresTheOld) {
    auto minted = mint("request-mint", "scout").value();
    const auto old_secret = *minted.revealed_key;
    const auto& key_id = minted.entry.key_id;
    const auto old_locator = column("SELECT secret_ref FROM vault_agent_keys WHERE key_id = ?1", key_id);
    // Besides proving that the key works, this stamps last_used_at, so the check below that
    // regeneration clears it has something to clear.
    ASSERT_TRUE(verify(old_secret).has_value());
    // The key is revoked first to show that regeneration brings a revoked key back. It also moves
    // the revision to 2.
    ASSERT_TRUE(revoke("request-revoke", key_id, 1).has_value());

    const auto secrets = key_secrets();
    EXPECT_EQ(regenerate("request-stale", key_id, 1).error(), "vault_agent_key_revision_conflict");
    // An unknown key gets the revision error here, unlike revoke, which answers that the key was
    // not found.
    EXPECT_EQ(regenerate("request-unknown", "vault.agent.key." + std::string(32, 'b'), 1).error(),
              "vault_agent_key_revision_conflict");
    // Neither refusal leaves a newly made secret in the credential store.
    EXPECT_EQ(key_secrets(), secrets);

    auto regenerated = regenerate("request-regenerate", key_id, 2);
    ASSERT_TRUE(regenerated.has_value()) << regenerated.error();
    ASSERT_TRUE(regenerated->revealed_key.has_value());
    const auto new_secret = *regenerated->revealed_key;
    EXPECT_EQ(new_secret.size(), 54u);
    EXPECT_NE(new_secret, old_secret);
    // The key id survives, so whatever refers to the key stays valid while its secret, digest and
    // locator change.
    EXPECT_EQ(regenerated->entry.key_id, key_id);
    EXPECT_EQ(regenerated->entry.state, "active");
    // Minting gave 1, the revoke 2 and the regeneration 3.
    EXPECT_EQ(regenerated->entry.revision, 3);
    EXPECT_FALSE(regenerated->entry.revoked_at || regenerated->entry.last_used_at);
    EXPECT_EQ(column("SELECT key_hash FROM vault_agent_keys WHERE key_id = ?1", key_id), sha256_hex(new_secret));
    EXPECT_NE(column("SELECT secret_ref FROM vault_agent_keys WHERE key_id = ?1", key_id), old_locator);
    EXPECT_EQ(verify(old_secret).error(), "unauthorized_node_key");
    EXPECT_TRUE(verify(new_secret).has_value());

    auto replay = regenerate("request-regenerate", key_id, 2).value();
    EXPECT_TRUE(replay.idempotent);
    EXPECT_FALSE(replay.revealed_key.has_value());
    EXPECT_EQ(replay.receipt_id, regenerated->receipt_id);
    // The field is left out of the JSON altogether and not written as null.
    EXPECT_EQ(nlohmann::json::parse(encode_node_agent_key_operation_result(replay)).contains("revealedKey"), false);
}

// Stored rows written as another writer might have left them.
class NodeKeyAuthentication : public NodeAgentKeys {
protected:
    // The digest comes before the scopes in the parameters but after them in the SQL, so the bind
    // order at the end differs on purpose. The key id also serves as agent id and locator, which
    // keeps planted rows distinct.
    void put(const std::string& key_id, const std::string& key_hash, const std::string& scopes,
             const std::string& state = "active") {
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT INTO vault_agent_keys (owner_account_ref, key_id, agent_id, label, scopes_json, "
                             "key_hash, secret_service, secret_ref, state, revision, created_at, updated_at) VALUES "
                             "('account.42', ?1, ?1, 'Label', ?2, ?3, 'ORVEL_OS_NODE_AGENT_KEY', ?1, ?4, 1, "
                             "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                             key_id, scopes, key_hash, state)
                        .has_value());
    }
    // Repeats one character 32 times to give an id of the usual length.
    static std::string id(char c) { return "vault.agent.key." + std::string(32, c); }
};

TEST_F(NodeKeyAuthentication, RefusalsByStateScopeAndStoredData) {
    // Checking an unknown scope needs no database: a missing table does not change the answer.
    WorkspaceDatabase empty = db::Connection::open(":memory:").value();
    EXPECT_EQ(verify_node_agent_key(empty, "account.42", "anything", "node:admin").error(), "forbidden_node_scope");
    // The missing table is not reported as a storage error; the caller sees the same refusal as
    // for an unknown key.
    EXPECT_EQ(verify_node_agent_key(empty, "account.42", "anything", "node:read").error(), "unauthorized_node_key");

    put(id('1'), sha256_hex("revoked-key"), R"(["node:read"])", "revoked");
    put(id('2'), sha256_hex("bad-scopes"), "[1]");
    // One unknown scope spoils the whole row: the key is refused even for node:read, which the row
    // does contain.
    put(id('3'), sha256_hex("unknown-scope"), R"(["node:read","node:admin"])");
    put(id('4'), sha256_hex("health-only"), R"(["node:health"])");
    put(id('5'), sha256_hex("no-scopes"), "[]");
    // Unsorted and with a duplicate, to show that scopes are put in order when they are read.
    put(id('7'), sha256_hex("all-scopes"), R"(["node:write","node:read","node:health","node:read"])");
    put(id('6'), sha256_hex("blank-scope"), R"([" node:read "])");
    struct Case {
        std::string key, scope, answer;
    };
    // A key that is missing, revoked or damaged answers unauthorized, and a sound key without the
    // wanted scope answers forbidden. "node:Read" is not a known scope, since case counts. An
    // empty answer stands for success.
    const std::vector<Case> cases = {
        {"never-minted", "node:read", "unauthorized_node_key"},
        {"revoked-key", "node:read", "unauthorized_node_key"},
        {"bad-scopes", "node:read", "unauthorized_node_key"},
        {"unknown-scope", "node:read", "unauthorized_node_key"},
        {"health-only", "node:read", "forbidden_node_scope"},
        {"health-only", "node:Read", "forbidden_node_scope"},
        {"health-only", "node:health", ""},
        // Minting never stores an empty list: one found is damaged and admits nothing.
        {"no-scopes", "node:health", "unauthorized_node_key"},
        {"all-scopes", "node:write", ""},
        {"blank-scope", "node:read", ""},
    };
    for (const auto& c : cases) {
        auto answer = verify(c.key, c.scope);
        EXPECT_EQ(answer ? "" : answer.error(), c.answer) << c.key << " " << c.scope;
    }
    EXPECT_EQ(verify("all-scopes", "node:read")->scopes,
              (std::vector<std::string>{"node:health", "node:read", "node:write"}));
    // The stored " node:read " is trimmed on reading, so it matches the plain scope.
    EXPECT_EQ(verify("blank-scope")->owner_account_ref, "account.42");
}

TEST_F(NodeKeyAuthentication, SuccessStampsOnlyTheUseAndAMissingScopeStampsNothing) {
    put(id('a'), sha256_hex("the-key"), R"(["node:read"])");
    EXPECT_EQ(verify("the-key", "node:health").error(), "forbidden_node_scope");
    // The key was recognised, but the refused scope must not count as a use.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys WHERE last_used_at IS NOT NULL"), 0);
    EXPECT_EQ(column("SELECT updated_at FROM vault_agent_keys WHERE key_id = ?1", id('a')), "2026-01-01T00:00:00.000Z");

    // 5123 milliseconds after midnight on 4 March 2026, which is 00:00:05.123 in the expected row.
    FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::milliseconds(5123));
    auto principal = verify_node_agent_key(workspace_.db(), "account.42", "the-key", "node:read", clock);
    ASSERT_TRUE(principal.has_value()) << principal.error();
    EXPECT_EQ(principal->key_id, id('a'));
    // Use moves both times but not the revision, so verifying a key does not invalidate the
    // revision an owner is about to send with a change.
    EXPECT_EQ(column("SELECT last_used_at || ' ' || updated_at || ' ' || revision FROM vault_agent_keys WHERE "
                     "key_id = ?1",
                     id('a')),
              "2026-03-04T00:00:05.123Z 2026-03-04T00:00:05.123Z 1");
}

TEST_F(NodeKeyAuthentication, EveryRowIsComparedAndTheSmallestMatchingKeyIdWins) {
    for (int rows : {1, 7}) {
        workspace_.db().run("DELETE FROM vault_agent_keys").value();
        // A single digit completes the 32 characters after the prefix, which is why the row count
        // must stay below eleven.
        for (int i = 0; i < rows; ++i)
            put("vault.agent.key." + std::string(31, 'c') + std::to_string(i), sha256_hex("shared-key"),
                R"(["node:read"])");
        std::int64_t stepped = 0;
        // SQLite calls back for each row a statement returns. The filter counts only the query
        // that starts with these columns, so changing the start of that query brings the count to
        // 0 and fails the test.
        sqlite3_trace_v2(
            workspace_.db().handle(), SQLITE_TRACE_ROW,
            [](unsigned, void* context, void* statement, void*) {
                if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)))
                        .starts_with("SELECT key_id, agent_id, label, scopes_json, key_hash, state"))
                    ++*static_cast<std::int64_t*>(context);
                return 0;
            },
            &stepped);
        auto principal = verify("shared-key");
        // Tracing is switched off before stepped goes out of scope, because the callback holds its
        // address.
        sqlite3_trace_v2(workspace_.db().handle(), 0, nullptr, nullptr);
        ASSERT_TRUE(principal.has_value()) << principal.error();
        // Every row matches, so a search that stopped at the first hit would count 1 instead of 7.
        EXPECT_EQ(stepped, rows);
        EXPECT_EQ(principal->key_id, "vault.agent.key." + std::string(31, 'c') + "0");
    }
}

TEST_F(NodeKeyAuthentication, EachServedRequestLeavesItsOwnReceipt) {
    auto minted = mint("request-mint", "scout").value();
    const auto principal = verify(*minted.revealed_key).value();
    const auto first =
        record_node_key_http_receipt(workspace_.db(), principal, "node.card", "read", "node_card_bounded_and_redacted");
    const auto second =
        record_node_key_http_receipt(workspace_.db(), principal, "node.card", "read", "node_card_bounded_and_redacted");
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The arguments are identical, so the difference comes from the receipt itself: repeated
    // requests are not merged as repeated commands are.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->starts_with("vault.agent.receipt."));
    EXPECT_EQ(first->size(), 52u);
    const auto request_id = column("SELECT request_id FROM vault_agent_key_receipts WHERE receipt_id = ?1", *first);
    EXPECT_TRUE(request_id.starts_with("request.node.http."));
    // The 18 characters of "request.node.http." plus 32 more; the id is made here because no
    // caller supplies one.
    EXPECT_EQ(request_id.size(), 50u);
    // The hash covers compact JSON with its keys in alphabetical order. It includes the receipt
    // id, so two equal requests still hash differently.
    EXPECT_EQ(column("SELECT request_hash FROM vault_agent_key_receipts WHERE receipt_id = ?1", *first),
              sha256_hex(R"({"action":"node.card","keyId":")" + principal.key_id + R"(","receiptId":")" + *first +
                         R"(","result":"read"})"));
    EXPECT_NE(column("SELECT request_hash FROM vault_agent_key_receipts WHERE receipt_id = ?1", *first),
              column("SELECT request_hash FROM vault_agent_key_receipts WHERE receipt_id = ?1", *second));
    // A principal naming no stored key is refused by the receipts' foreign key.
    auto stranger = principal;
    // Well formed but without a row, so the refusal comes from the database and not from a check
    // of the id's form.
    stranger.key_id = "vault.agent.key." + std::string(32, 'f');
    EXPECT_TRUE(record_node_key_http_receipt(workspace_.db(), stranger, "node.card", "read", "x")
                    .error()
                    .starts_with("Unable to store ORVEL Node key receipt: "));
}

}  // namespace
}  // namespace orvel
