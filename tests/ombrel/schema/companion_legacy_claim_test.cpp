// The claim of pre-scoping companion rows by the account that was active when
// the store was scoped: its states, its receipt hash, the proofs that keep a
// conversation's stream binding, and the rows it marks.
#include "ombrel/schema/companion_legacy_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/continuity_envelope.h"
#include "core/crypto.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/schema/companion_schema_versions.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "test_paths.h"
#include "workspace/main_schema.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// Folds each row into one string, its columns joined by '|', with an SQL NULL written as NULL so
// that it differs from an empty text: the values 'a', NULL and '' give "a|NULL|". The tests can
// then compare whole result sets as lists of strings.
std::vector<std::string> claim_rows(db::Connection& db, std::string_view sql) {
    return db.query_all(sql, [](const db::Statement& r) {
                 std::string row;
                 for (int i = 0; i < r.column_count(); ++i)
                     row += (i ? "|" : "") + r.column_optional_text(i).value_or("NULL");
                 return row;
             })
        .value();
}

TEST(OmbrelLegacyClaimHash, CoversTheAccountAndEachEntryInOrder) {
    // An account with no entries still has a receipt hash. The same value comes back in the
    // 'no_data' case of EachClaimStateAnswersAsItMust, so a change to the hash input has to be
    // made in both places.
    EXPECT_EQ(compute_ombrel_legacy_claim_receipt_hash("account.7", {}),
              "bfd96fee88228c0bcfbbd04916777de2790618a33b54fa4ee153cb80eeb63ddc");
    EXPECT_EQ(compute_ombrel_legacy_claim_receipt_hash("account.7", {{"ombrel_imported_agents", 2}}),
              "25542084eda842c02b45ae40215c02337ec011353b75dcc84792ce9a0ea7fbf3");
}

// Gives each test a version 1-7 store on disk, signed in as account 7, with three signed ledger
// events added. SetUp stops short of the companion migrations, so a test can still add old-style
// rows before it calls migrate(), and only then claim().
class OmbrelLegacyClaim : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_.path() / "system");
        const auto file = (folder_.path() / "system" / "orvel.db").string();
        // The sqlite3 program fills the file before the workspace opens it, so the old tables are
        // already there when the main schema batch runs and when migrate() later scopes them.
        ASSERT_EQ(testing::run_program({"sqlite3", file, ".read " + std::string(ORVEL_COMPANION_V1_7_SQL)}), 0);
        db_ = open_workspace_db(folder_.path()).value();
        ASSERT_TRUE(db_.execute(main_schema_batch()));
        // Account id 7 in the signed-in state is what the scoping turns into the claimable
        // reference account.7, which the tests expect throughout.
        ASSERT_TRUE(db_.execute("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at) "
                                "VALUES ('default', 'signed_in', 7, '', 1, '2026-01-01T00:00:00Z')"));
        keys_ = ed25519::generate().value();
        const std::string value = base64url_encode(std::span<const std::uint8_t>(keys_.public_key));
        // Without a WHERE this gives every trusted device the generated key. Key value and
        // thumbprint change together, so events signed below with the matching private key belong
        // to a key the store holds.
        ASSERT_TRUE(db_.run("UPDATE ombrel_trusted_devices SET public_key_value = ?1, public_key_thumbprint = ?2",
                            value, public_key_thumbprint(keys_.public_key)));
        // A second aliased conversation, whose only proof is tampered with.
        ASSERT_TRUE(db_.execute(
            "INSERT INTO ombrel_continuity_conversations (conversation_id, entity_id, metadata_json, revision, "
            "updated_at) VALUES ('conversation.b', 'conversation.alias.b', '{}', 1, 't')"));
        // The three events share one stream with sequences 2, 3 and 4. Revisions 1 and 2 both
        // prove conversation.a, which lets the test see that revision 2 is chosen; conversation.b
        // has just the tampered event.
        insert_proof("event.proof.1", 2, 1, "conversation.alias", "conversation.a", false);
        insert_proof("event.proof.2", 3, 2, "conversation.alias", "conversation.a", false);
        insert_proof("event.proof.3", 4, 1, "conversation.alias.b", "conversation.b", true);
    }

    // A signed conversation event of the phone in the ledger, as the pre-scoping build stored it.
    void insert_proof(const std::string& event_id, std::int64_t sequence, std::int64_t revision,
                      const std::string& entity_id, const std::string& conversation_id, bool tamper) {
        // The order of the steps matters: every other field is set first, then the content hash is
        // computed, then the signing payload is built from the hashed envelope, and the signature
        // over that payload comes last.
        ContinuityEventEnvelope e;
        e.event_id = event_id;
        e.stream_id = "stream.conversations.phone";
        e.stream_sequence = sequence;
        e.hlc = {"2026-01-01T00:00:00Z", revision, "device.phone"};
        e.occurred_at = "2026-01-01T00:00:00Z";
        e.entity_id = entity_id;
        e.revision = revision;
        e.origin = {"account.7", "phone", "device.phone", "runtime.phone"};
        e.correlation_id = entity_id;
        e.causation_id = event_id;
        e.payload = {"conversations", "conversation.updated", entity_id, {{"conversationId", conversation_id}}};
        e.integrity = {"sha256", compute_continuity_event_content_hash(e).value(), std::nullopt};
        const auto payload = build_continuity_event_signing_payload(e).value();
        const auto signature = ed25519::sign(keys_.private_key, payload).value();
        e.signature = {"Ed25519", "key.phone", base64url_encode(std::span<const std::uint8_t>(signature))};
        // Replacing the hash after signing leaves a genuine signature beside a content hash of 64
        // zeros. The zeros go into both the content_hash column and the envelope JSON, so the two
        // agree with each other but not with the content.
        if (tamper) e.integrity.content_hash = std::string(64, '0');
        // Several columns hold short fillers, such as 't' for times and '{}' for payload_json, so
        // the conversation id of the proof stands only in envelope_json. ?4 serves as both clock
        // counter and revision, and ?5 as both entity and correlation id.
        ASSERT_TRUE(db_.run(
            "INSERT INTO ombrel_continuity_ledger (event_id, source_device_id, source_runtime_id, origin_product, "
            "stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, "
            "operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
            "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES (?1, "
            "'device.phone', 'runtime.phone', 'phone', ?2, ?3, 't', ?4, 'device.phone', 't', ?5, 'conversations', "
            "'conversation.updated', ?4, 0, ?5, ?1, '{}', ?6, 'Ed25519', 'key.phone', ?7, ?8, 't')",
            event_id, e.stream_id, sequence, revision, entity_id, e.integrity.content_hash, e.signature.value,
            ContinuityEventEnvelope_to_json_string(e).value()));
    }

    void migrate() {
        // Uses the same credential store as claim(), so that keys saved during the migration can
        // be found again when the claim opens its own key store.
        auto done = run_ombrel_schema_migrations(db_, {.credentials = credentials_});
        ASSERT_TRUE(done) << done.error();
    }
    // Reads the authority afresh on each call. The first value() unwraps the result and the second
    // the optional row, so migrate() has to run before this is used.
    AccountAuthority current() { return read_current_account_authority(db_).value().value(); }
    Result<OmbrelLegacyClaimOutcome> claim() {
        ContinuityDataKeyStore keys(credentials_, true);
        return claim_ombrel_legacy_companion_data(db_, current(), keys);
    }
    std::string claim_row() {
        // Taking element 0 relies on the claim table holding a row; the test that deletes it does
        // not call this helper afterwards.
        return claim_rows(db_, "SELECT claimable_account_ref, claimed_account_ref, status, claimed_row_count "
                          "FROM ombrel_legacy_account_claims")[0];
    }

    // Members are destroyed in reverse order, so db_ goes before folder_, whose directory holds
    // its file. Keep the folder declared first.
    testing::TempFolder folder_{"orvel-companion-claim"};
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db_;
    ed25519::KeyPair keys_{};
};

TEST_F(OmbrelLegacyClaim, TheScopingAccountTakesEveryRowOverOnce) {
    // A row the copy skips keeps its quarantine reason.
    ASSERT_TRUE(db_.execute("INSERT INTO ombrel_imported_agents (id, slug, name, runtime, role, updated_at) VALUES "
                            "('agent.skipped', 's', 'S', 'r', 'o', 't')"));
    migrate();
    ASSERT_EQ(claim_row(), "account.7|NULL|pending|0");
    // RAISE(IGNORE) in a BEFORE INSERT trigger drops that one row without an error, and the
    // copying statement goes on with the rest. This stands in for a legacy row that the copy
    // passes over.
    ASSERT_TRUE(db_.execute("CREATE TRIGGER skip_agent BEFORE INSERT ON ombrel_imported_agents "
                            "WHEN NEW.id = 'agent.skipped' BEGIN SELECT RAISE(IGNORE); END"));
    ASSERT_TRUE(db_.execute("UPDATE ombrel_continuity_messages_legacy_v8 SET source_entity_id = 'message.alias'"));

    // The expected entries are counted from the set-aside tables in the order of
    // kClaimableCompanionTables, because the receipt hash depends on the list it is given. Rows
    // added to the fixture are thus followed without new constants here.
    OmbrelLegacyClaimEntries expected;
    std::int64_t total = 0;
    for (auto table : kClaimableCompanionTables) {
        auto rows = std::stoll(claim_rows(db_, "SELECT COUNT(*) FROM " + std::string(table) + "_legacy_v8")[0]);
        // Three agents were set aside and the trigger drops one, so the entry must say 2: rows
        // that arrived, not rows that were read.
        if (table == "ombrel_imported_agents") --rows;
        expected.emplace_back(std::string(table), rows);
        total += rows;
        // The stream bindings have no legacy table of their own. Their entry comes straight after
        // the conversations they derive from, with count 1, since conversation.a has a valid proof
        // and conversation.b has none.
        if (table == "ombrel_continuity_conversations") {
            expected.emplace_back("ombrel_continuity_conversation_stream_bindings", 1);
            ++total;
        }
    }
    auto outcome = claim();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->account_ref, "account.7");
    EXPECT_EQ(outcome->claimed_row_count, total);
    EXPECT_EQ(outcome->receipt_hash, compute_ombrel_legacy_claim_receipt_hash("account.7", expected));
    EXPECT_FALSE(outcome->already_settled);
    // The stored row must agree with the returned outcome, as a later call answers from what was
    // stored.
    EXPECT_EQ(claim_row(), "account.7|account.7|complete|" + std::to_string(total));

    EXPECT_EQ(claim_rows(db_, "SELECT owner_account_ref, id FROM ombrel_imported_agents ORDER BY id"),
              (std::vector<std::string>{"account.7|agent.ranger", "account.7|agent.scout"}));
    // The highest proving revision binds the alias; the tampered proof binds nothing.
    EXPECT_EQ(claim_rows(db_, "SELECT conversation_id, stream_id, source_event_id, source_entity_id FROM "
                         "ombrel_continuity_conversation_stream_bindings"),
              std::vector<std::string>{"conversation.a|stream.conversations.phone|event.proof.2|conversation.alias"});
    // Notes made by the claim name the _legacy_v8 table and prefix the key with the account, as in
    // account.7:conversation.a. Notes made by the scoping use the plain table name and the bare
    // key, so the two kinds do not collide.
    EXPECT_EQ(claim_rows(db_, "SELECT source_key, reason FROM ombrel_account_quarantine WHERE source_table = "
                         "'ombrel_continuity_conversations_legacy_v8' ORDER BY source_key"),
              (std::vector<std::string>{"account.7:conversation.a|legacy_noncanonical_entity_id_normalized",
                                        "account.7:conversation.b|legacy_conversation_stream_binding_unverified"}));
    // Both conversations take their own id as entity_id and keep the old alias in
    // source_entity_id. A missing proof costs conversation.b its stream binding, not its row.
    EXPECT_EQ(claim_rows(db_, "SELECT conversation_id, entity_id, source_entity_id FROM ombrel_continuity_conversations "
                         "ORDER BY conversation_id"),
              (std::vector<std::string>{"conversation.a|conversation.a|conversation.alias",
                                        "conversation.b|conversation.b|conversation.alias.b"}));
    EXPECT_EQ(claim_rows(db_, "SELECT source_key, reason FROM ombrel_account_quarantine WHERE source_table = "
                         "'ombrel_continuity_messages_legacy_v8'"),
              std::vector<std::string>{"account.7:message.1|legacy_noncanonical_entity_id_normalized"});
    // The 'message.alias' put into the legacy column earlier does not arrive: a message gets
    // message.1 here, whereas a conversation keeps its alias.
    EXPECT_EQ(claim_rows(db_, "SELECT source_entity_id FROM ombrel_continuity_messages"),
              std::vector<std::string>{"message.1"});
    // The claim changes the reason on the notes of copied rows and deletes none of them. The
    // skipped agent still says legacy_owner_missing, which shows that marking follows the rows
    // that arrived.
    EXPECT_EQ(claim_rows(db_, "SELECT source_key, reason FROM ombrel_account_quarantine WHERE source_table = "
                         "'ombrel_imported_agents' ORDER BY source_key"),
              (std::vector<std::string>{"agent.ranger|claimed_by_authenticated_account",
                                        "agent.scout|claimed_by_authenticated_account",
                                        "agent.skipped|legacy_owner_missing"}));
    // Trust of the old design is never claimed.
    EXPECT_EQ(claim_rows(db_, "SELECT DISTINCT reason FROM ombrel_account_quarantine WHERE source_table = "
                         "'ombrel_trusted_devices'"),
              std::vector<std::string>{"legacy_owner_missing"});
    EXPECT_EQ(claim_rows(db_, "SELECT COUNT(*) FROM ombrel_trusted_devices"), std::vector<std::string>{"0"});

    // A full copy of the quarantine is taken so that the second claim can be shown to leave it
    // untouched, while it returns the stored hash and count and reports itself as settled.
    const auto quarantine = claim_rows(db_, "SELECT * FROM ombrel_account_quarantine ORDER BY 1, 2");
    auto again = claim();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->already_settled);
    EXPECT_EQ(again->receipt_hash, outcome->receipt_hash);
    EXPECT_EQ(again->claimed_row_count, total);
    EXPECT_EQ(claim_rows(db_, "SELECT * FROM ombrel_account_quarantine ORDER BY 1, 2"), quarantine);
}

TEST_F(OmbrelLegacyClaim, EachClaimStateAnswersAsItMust) {
    migrate();
    struct Case {
        std::string_view row;  // claimable, claimed, status, count, hash
        std::string_view answer;
    };
    // Checks that overlap are told apart here: 'no_data' settles even when the claimable account
    // is another one, with the hash of an empty list, while a NULL claimable account is refused
    // even on a 'complete' row with a count and a hash.
    const Case cases[] = {
        {"'account.9', NULL, 'no_data', 0, NULL",
         "ok account.7 bfd96fee88228c0bcfbbd04916777de2790618a33b54fa4ee153cb80eeb63ddc 0 settled"},
        {"'account.8', NULL, 'pending', 0, NULL",
         "Ombrel legacy user data remains pending: the pre-upgrade durable account does not match the authenticated "
         "account"},
        {"NULL, NULL, 'complete', 3, 'h'",
         "Ombrel legacy user data remains pending: the pre-upgrade durable account does not match the authenticated "
         "account"},
        {"'account.7', 'account.8', 'importing', 0, NULL",
         "Ombrel legacy user data is permanently bound to another account"},
        {"'account.7', 'account.7', 'complete', 3, 'stored'", "ok account.7 stored 3 settled"},
        {"'account.7', 'account.7', 'complete', 3, NULL",
         "Ombrel legacy claim completion receipt is missing; repair is required"},
        {"'account.7', 'account.7', 'complete', -1, 'h'", "Ombrel legacy claim row count is invalid"},
        {"'account.7', NULL, 'repair_required', 0, NULL", "Ombrel legacy user data requires explicit repair"},
    };
    for (const auto& c : cases) {
        // The row text holds SQL literals, so NULL stays a real NULL. All five columns are set
        // each time, so no case inherits anything from the one before it.
        ASSERT_TRUE(db_.execute("UPDATE ombrel_legacy_account_claims SET (claimable_account_ref, claimed_account_ref, "
                                "status, claimed_row_count, receipt_hash) = (" +
                                std::string(c.row) + ")"));
        auto outcome = claim();
        // Success and failure are both rendered as one string, so one comparison checks the
        // account, hash, count and settled flag, or else the exact error text.
        const std::string answer =
            outcome ? "ok " + outcome->account_ref + " " + outcome->receipt_hash + " " +
                          std::to_string(outcome->claimed_row_count) + (outcome->already_settled ? " settled" : "")
                    : outcome.error();
        EXPECT_EQ(answer, c.answer) << c.row;
    }
    // The store does hold agents set aside, so a case that went on to copy would leave rows here.
    // Zero shows that all eight answers came without a copy.
    EXPECT_EQ(claim_rows(db_, "SELECT COUNT(*) FROM ombrel_imported_agents"), std::vector<std::string>{"0"});
    // An absent claim row is an error of its own and is not taken to mean that there is nothing to
    // claim.
    ASSERT_TRUE(db_.execute("DELETE FROM ombrel_legacy_account_claims"));
    auto missing = claim();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Ombrel legacy claim state is missing; repair is required");
}

TEST_F(OmbrelLegacyClaim, AFailureInsideLeavesTheClaimAsItWas) {
    migrate();
    // A legacy column whose name the copy cannot write.
    ASSERT_TRUE(db_.execute("ALTER TABLE ombrel_orvel_node_nodes_legacy_v8 ADD COLUMN \"bad name\" TEXT"));
    // The claim must undo itself as a whole: after the refusal the row is pending again with no
    // claimed account, and no agent stays behind, whichever tables had been reached by then.
    auto refused = claim();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ombrel legacy claim schema for ombrel_orvel_node_nodes requires explicit repair");
    EXPECT_EQ(claim_row(), "account.7|NULL|pending|0");
    EXPECT_EQ(claim_rows(db_, "SELECT COUNT(*) FROM ombrel_imported_agents"), std::vector<std::string>{"0"});
    // Takes the first obstacle away, so that the next refusal can come only from the trigger.
    ASSERT_TRUE(db_.execute("ALTER TABLE ombrel_orvel_node_nodes_legacy_v8 DROP COLUMN \"bad name\""));

    // The authority changes while the claim completes: nothing is kept.
    ASSERT_TRUE(db_.execute("CREATE TRIGGER move_authority AFTER UPDATE OF status ON ombrel_legacy_account_claims "
                            "WHEN NEW.status = 'complete' BEGIN UPDATE ombrel_account_authority SET "
                            "authority_revision = authority_revision + 1; END"));
    // The authority is read before the claim and handed in. The trigger raises authority_revision
    // within the claim's own status update, so the revision held by the caller is out of date
    // before the claim can finish.
    const auto authority = current();
    ContinuityDataKeyStore keys(credentials_, true);
    auto changed = claim_ombrel_legacy_companion_data(db_, authority, keys);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), kAccountAuthorityChangedRetry);
    // The trigger fires on the change to 'complete', so a row that reads pending afterwards proves
    // that this update was rolled back too.
    EXPECT_EQ(claim_row(), "account.7|NULL|pending|0");
    EXPECT_EQ(claim_rows(db_, "SELECT COUNT(*) FROM ombrel_imported_agents"), std::vector<std::string>{"0"});
    ASSERT_TRUE(db_.execute("DROP TRIGGER move_authority"));
    // claim() reads the authority again, and with the trigger gone the same store can be claimed.
    // A refused attempt therefore does not use up the claim.
    auto done = claim();
    EXPECT_TRUE(done) << done.error();
}

}  // namespace
}  // namespace orvel
