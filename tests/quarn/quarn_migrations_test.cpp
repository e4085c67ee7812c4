#include "quarn/migrations/quarn_migrations.h"

#include <gtest/gtest.h>

#include <functional>

#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/quarn_test_workspace.h"
#include "core/base64url.h"
#include "core/random.h"
#include "quarn/migrations/quarn_account_binding.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "quarn/store/quarn_field_cipher.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_sealed_payloads.h"

namespace orvel {
namespace {

using testing::QuarnTestWorkspace;
using testing::count;
using testing::text;



class QuarnMigrationsTest : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    db::Connection db = workspace.connection();
    ContinuityDataKeyStore keys{workspace.credentials(), true};

    Status migrate(bool authenticate = true) { return migrate_quarn_store(db, keys, authenticate); }
};

TEST_F(QuarnMigrationsTest, EmptyDatabaseReachesElevenVersionsAndASecondRunWritesNothing) {
    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_schema_migrations"), 11);
    EXPECT_EQ(count(db, "SELECT MIN(version) * 100 + MAX(version) FROM quarn_schema_migrations"), 111);
    for (std::int64_t version = 1; version <= 11; ++version)
        EXPECT_EQ(text(db, "SELECT checksum FROM quarn_schema_migrations WHERE version = " + std::to_string(version)),
                  quarn_migration_checksum(quarn_schema_sql(version)));

    // Only the seed rows existed: they wait for a claim, and the claim has no data.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine "
                        "WHERE reason = 'legacy_owner_pending_authentication'"),
              6);
    EXPECT_EQ(text(db, "SELECT resealed_field_count || '/' || quarantined_row_count "
                       "FROM quarn_account_crypto_binding_state"),
              "0/6");
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "no_data");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_identity"), 0);

    const auto before = sqlite3_total_changes64(db.handle());
    ASSERT_TRUE(migrate(false));
    ASSERT_TRUE(migrate(true));
    EXPECT_EQ(sqlite3_total_changes64(db.handle()), before);
}

TEST_F(QuarnMigrationsTest, ChangedChecksumIsDriftAndLaterVersionsAreNotTouched) {
    ASSERT_TRUE(apply_quarn_schema_version(db, 1));
    ASSERT_TRUE(apply_quarn_schema_version(db, 2));
    const std::string recorded = text(db, "SELECT checksum FROM quarn_schema_migrations WHERE version = 2");
    std::string changed = recorded;
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    ASSERT_TRUE(db.run("UPDATE quarn_schema_migrations SET checksum = ?1 WHERE version = 2", changed));

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = migrate();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Quarn migration checksum drift for version 2");
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_schema_migrations"), 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('quarn_messages') WHERE name = 'provider_order'"), 0);
}

TEST_F(QuarnMigrationsTest, DeletedCryptoRecordFailsEveryLaterRun) {
    ASSERT_TRUE(migrate());
    ASSERT_TRUE(db.execute("DELETE FROM quarn_account_crypto_binding_state"));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(migrate().error(), "Quarn account-bound crypto migration state is incomplete");
}

TEST_F(QuarnMigrationsTest, EarlierEditionOfVersionFourLeadsToRepair) {
    ASSERT_TRUE(migrate());
    ASSERT_TRUE(db.execute("DELETE FROM quarn_legacy_account_claims"));
    ASSERT_TRUE(db.run("UPDATE quarn_schema_migrations SET checksum = ?1 WHERE version = 4",
                       kQuarnV4EarlierChecksum));
    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "repair_required");
}

// Version 1 rows as an earlier build wrote them: one conversation, three
// messages sharing one request id, a run.
void write_version1_rows(db::Connection& db) {
    ASSERT_TRUE(apply_quarn_schema_version(db, 1));
    ASSERT_TRUE(db.execute(R"(
INSERT INTO quarn_conversations VALUES ('c1', 'Trip plans', 'open', 't0', 't0');
INSERT INTO quarn_messages (message_id, conversation_id, run_id, request_id, role, content, status, created_at)
VALUES ('m1', 'c1', NULL, 'req-1', 'user', 'first', 'completed', 't1'),
       ('m2', 'c1', NULL, 'req-1', 'user', 'second', 'completed', 't2'),
       ('m3', 'c1', NULL, 'req-1', 'user', 'third', 'completed', 't3'),
       ('m4', 'c1', 'r1', NULL, 'assistant', 'answer', 'completed', 't4');
INSERT INTO quarn_runs (run_id, conversation_id, requester_message_id, attempt, provider, model, status,
    created_at, updated_at) VALUES ('r1', 'c1', 'm1', 1, NULL, 'm', 'completed', 't1', 't4');
INSERT INTO quarn_memory_documents VALUES ('d1', 'Doc', 'private', 'body', 'hash', NULL, 't0');
)"));
}

TEST_F(QuarnMigrationsTest, UnownedVersionOneRowsAreStagedForTheClaim) {
    write_version1_rows(db);
    ASSERT_TRUE(migrate()) << migrate().error();

    EXPECT_EQ(text(db, "SELECT group_concat(canonical_message_id || '>' || duplicate_message_id, ',') FROM "
                       "(SELECT * FROM quarn_request_id_reconciliations_legacy_v4 ORDER BY duplicate_message_id)"),
              "m1>m2,m1>m3");
    EXPECT_EQ(text(db, "SELECT group_concat(coalesce(request_id, '-'), ',') FROM "
                       "(SELECT * FROM quarn_messages_legacy_v4 ORDER BY rowid)"),
              "req-1,-,-,-");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_messages_legacy_v4 WHERE provider_order = rowid * 10"), 4);
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs_legacy_v4"), "m1");
    EXPECT_EQ(text(db, "SELECT title FROM quarn_legacy_memory_documents_legacy_v4"), "Doc");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'quarn_memory_documents'"), 0);

    // 1 identity, 1 settings, 4 permissions, 1 conversation, 4 messages, 1 run,
    // 1 memory document and 2 reconciliations.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine "
                        "WHERE reason = 'legacy_owner_pending_authentication'"),
              15);
    EXPECT_EQ(text(db, "SELECT status || '/' || coalesce(claimable_account_ref, '-') FROM quarn_legacy_account_claims"),
              "pending/account.42");
}

TEST_F(QuarnMigrationsTest, OwnedRowsOfCanonicalOwnersAreCopiedAndOthersQuarantined) {
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(apply_quarn_schema_version(db, version));
    for (std::string_view table : kQuarnAccountBoundTables)
        ASSERT_TRUE(db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT"));

    const auto& cipher = *workspace.shared().field_cipher;
    auto title = seal_quarn_field(cipher, build_quarn_field_binding("account.7", "conversation", "c1", "title"),
                                  "{\"title\":\"Owned\"}");
    ASSERT_TRUE(title) << title.error();
    // Sealed before values named their account: the migration binds it.
    auto unbound = *read_quarn_sealed_field_json(*title);
    unbound.account_ref.reset();
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations (conversation_id, title, status, created_at, updated_at, "
                       "title_ciphertext, owner_account_ref) VALUES "
                       "('c1', '[sealed]', 'open', 't', 't', ?1, 'account.7'), "
                       "('c2', 'Leading zero', 'open', 't', 't', NULL, 'account.07'), "
                       "('c3', 'No owner', 'open', 't', 't', NULL, NULL)",
                       write_quarn_sealed_field_json(unbound)));

    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT owner_account_ref || ':' || conversation_id FROM quarn_conversations"), "account.7:c1");
    EXPECT_EQ(text(db, "SELECT title_ciphertext FROM quarn_conversations"), *title);
    EXPECT_EQ(text(db, "SELECT group_concat(source_key || '=' || reason, ',') FROM (SELECT * FROM "
                       "quarn_account_quarantine WHERE source_table = 'quarn_conversations' ORDER BY source_key)"),
              "[unowned]:c3=legacy_owner_missing,account.07:c2=owner_or_relationship_invalid");
    EXPECT_EQ(text(db, "SELECT reason FROM quarn_account_quarantine WHERE source_table = 'quarn_runtime_settings'"),
              "owner_invalid");
    EXPECT_EQ(text(db, "SELECT resealed_field_count FROM quarn_account_crypto_binding_state"), "1");
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "repair_required");
}

TEST_F(QuarnMigrationsTest, OwnedCopyDropsReferencesToRowsThatWereNotCopied) {
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(apply_quarn_schema_version(db, version));
    for (std::string_view table : kQuarnAccountBoundTables)
        ASSERT_TRUE(db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT"));
    const auto& cipher = *workspace.shared().field_cipher;
    auto seal = [&](std::string_view kind, std::string_view id, std::string_view field, std::string_view plaintext) {
        auto sealed = seal_quarn_field(cipher, build_quarn_field_binding("account.7", kind, id, field), plaintext);
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed.value_or("");
    };
    // m1 names run r1, whose requester message was never written, and r2's
    // history cutoff names a lost message: neither reference may survive.
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations (conversation_id, title, status, created_at, updated_at, "
                       "title_ciphertext, owner_account_ref) VALUES ('c1', '[sealed]', 'open', 't', 't', ?1, 'account.7')",
                       seal("conversation", "c1", "title", "{\"title\":\"t\"}")));
    ASSERT_TRUE(db.run("INSERT INTO quarn_messages (message_id, conversation_id, run_id, role, content, status, "
                       "created_at, payload_ciphertext, provider_order, owner_account_ref) VALUES "
                       "('m1', 'c1', 'r1', 'user', '', 'completed', 't', ?1, 10, 'account.7')",
                       seal("message", "m1", "payload", "{\"content\":\"c\",\"metadata\":{}}")));
    ASSERT_TRUE(db.run("INSERT INTO quarn_runs (run_id, conversation_id, requester_message_id, attempt, model, status, "
                       "created_at, updated_at, error_message_ciphertext, history_cutoff_message_id, owner_account_ref) "
                       "VALUES ('r1', 'c1', 'm-missing', 1, 'm', 'failed', 't', 't', ?1, 'm-missing', 'account.7'), "
                       "('r2', 'c1', 'm1', 1, 'm', 'failed', 't', 't', ?2, 'm-lost', 'account.7')",
                       seal("run", "r1", "errorMessage", "null"), seal("run", "r2", "errorMessage", "null")));
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = ON"));

    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT coalesce(run_id, 'null') FROM quarn_messages WHERE message_id = 'm1'"), "null");
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs WHERE run_id = 'r2'"), "m1");
    EXPECT_EQ(text(db, "SELECT reason FROM quarn_account_quarantine WHERE source_key = 'account.7:r1'"),
              "owner_or_relationship_invalid");
}

TEST_F(QuarnMigrationsTest, ProtectedRowsAreCheckedOnEveryRun) {
    ASSERT_TRUE(migrate());
    const auto& cipher = *workspace.shared().field_cipher;
    auto title = seal_quarn_field(cipher, build_quarn_field_binding("account.42", "conversation", "c1", "title"),
                                  "{\"title\":\"t\"}");
    ASSERT_TRUE(title);
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations VALUES ('account.42', 'c1', '[sealed]', 'open', 't', 't', ?1)",
                       *title));
    ASSERT_TRUE(migrate(true));
    ASSERT_TRUE(migrate(false));

    // A NULL sealed value, a value bound to another account and a value moved
    // from another row, against both checks.
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations VALUES ('account.42', 'c2', '[sealed]', 'open', 't', 't', ?1)",
                       *title));
    EXPECT_EQ(migrate(true).error(), "Quarn v4 row failed authentication: quarn_conversations:c2");
    EXPECT_TRUE(migrate(false));

    auto other = *read_quarn_sealed_field_json(*title);
    other.account_ref = "account.43";
    ASSERT_TRUE(db.run("UPDATE quarn_conversations SET title_ciphertext = ?1 WHERE conversation_id = 'c2'",
                       write_quarn_sealed_field_json(other)));
    EXPECT_EQ(migrate(true).error(), "Quarn v4 row is not account-bound: quarn_conversations:c2");
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row owner is unbound: quarn_conversations:c2");

    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET title_ciphertext = NULL WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has no protected representation: quarn_conversations:c2");
    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET title_ciphertext = '{\"nonce\":1}' "
                           "WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has invalid sealed data: quarn_conversations:c2");
    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET owner_account_ref = 'account.042' "
                           "WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has invalid owner: quarn_conversations:c2");

    // A value in another but valid layout (white space) is checked in full, not skipped.
    ASSERT_TRUE(db.execute("DELETE FROM quarn_conversations WHERE conversation_id = 'c2'"));
    ASSERT_TRUE(db.run("UPDATE quarn_conversations SET title_ciphertext = ?1 WHERE conversation_id = 'c1'",
                       " " + *title + " "));
    EXPECT_TRUE(migrate(false));
    EXPECT_TRUE(migrate(true));
}

// A workspace whose Quarn store holds one conversation of three sealed
// messages, checked once by a start and the pass after it.
struct StartedQuarnStore {
    QuarnTestWorkspace workspace;
    db::Connection db = workspace.connection();

    StartedQuarnStore() {
        EXPECT_EQ(start(), "");
        auto store = workspace.open();
        const auto& cipher = store.cipher();
        auto title = seal_quarn_conversation_payload(cipher, "account.42", "c1", {"Trip"});
        EXPECT_TRUE(db.run("INSERT INTO quarn_conversations VALUES ('account.42', 'c1', '[sealed]', 'open', 't', 't', "
                           "?1)",
                           title.value()));
        for (const char* id : {"m1", "m2", "m3"}) write(id);
        EXPECT_EQ(start(), "") << "the first start";
        EXPECT_EQ(pass(), "") << "the pass after it";
    }
    void write(std::string id) {
        auto store = workspace.open();
        auto payload = seal_quarn_message_payload(store.cipher(), "account.42", id, {"text of " + id, {}});
        ASSERT_TRUE(db.run("INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, "
                           "status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES "
                           "('account.42', ?1, 'c1', 'user', '', 'completed', '{}', 't', ?2, "
                           "(SELECT COUNT(*) * 10 + 10 FROM quarn_messages))",
                           id, payload.value()));
    }
    // One message's sealed value put in another's row, as a tampering that knows the format does.
    void move_value(std::string_view from, std::string_view to) {
        ASSERT_TRUE(db.run("UPDATE quarn_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM "
                           "quarn_messages WHERE message_id = ?1) WHERE message_id = ?2",
                           from, to));
    }
    // The Quarn part of a start, with keys read afresh as a new process reads them.
    std::string start() {
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        auto migrated = migrate_quarn_store(db, keys, true);
        return migrated ? "" : migrated.error();
    }
    // The pass after a start, which authenticates the rows written since, two a step.
    std::string pass() {
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        auto checked = check_quarn_rows_written_since(db, keys, 2);
        return checked ? "" : checked.error();
    }
    std::string read(std::string_view message_id) {
        auto shared = make_quarn_shared_state(workspace.root(), workspace.credentials());
        auto store = open_quarn_store(*shared, workspace.authority());
        if (!store) return store.error();
        auto message = read_quarn_message(*store, message_id);
        return message ? message->content : message.error();
    }
    std::string full_check() {
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        auto checked = authenticate_quarn_protected_rows(db, keys);
        return checked ? "" : checked.error();
    }
};

// A start authenticates the rows written since the last start and the newest
// row of each table, which opens only with the store's own key. A row tampered
// with after a start authenticated it is refused when it is read.
TEST(QuarnStartCheck, AuthenticatesTheRowsWrittenSinceAndLeavesOlderRowsToTheirReads) {
    const std::string ok, refused_read = "Unable to load Quarn message: Quarn field authentication failed closed";
    struct Case {
        std::string name;
        std::function<void(StartedQuarnStore&)> change;
        std::string start;       // the start's error, empty when it passes
        std::string read_m1;     // m1's content or the read's error
        std::string full_check;  // what the check of every row, which a start no longer makes, finds
    };
    const Case cases[] = {
        {"nothing changed", [](StartedQuarnStore&) {}, ok, "text of m1", ok},
        {"a message a start authenticated, tampered with", [](StartedQuarnStore& s) { s.move_value("m2", "m1"); }, ok,
         refused_read, "Quarn v4 row failed authentication: quarn_messages:m1"},
        {"a message written since, tampered with",
         [](StartedQuarnStore& s) {
             s.write("m4");
             s.move_value("m2", "m4");
         },
         "Quarn v4 row failed authentication: quarn_messages:m4", "text of m1",
         "Quarn v4 row failed authentication: quarn_messages:m4"},
        {"the newest message tampered with", [](StartedQuarnStore& s) { s.move_value("m1", "m3"); },
         "Quarn v4 row failed authentication: quarn_messages:m3", "text of m1",
         "Quarn v4 row failed authentication: quarn_messages:m3"},
        // Rowids start again in an emptied table: the rows under the recorded one are new.
        {"the messages deleted and written again, one under the newest tampered with",
         [](StartedQuarnStore& s) {
             ASSERT_TRUE(s.db.execute("DELETE FROM quarn_messages"));
             s.write("m8");
             s.write("m9");
             s.move_value("m9", "m8");
         },
         "Quarn v4 row failed authentication: quarn_messages:m8", "Unable to load Quarn message: Query returned no rows",
         "Quarn v4 row failed authentication: quarn_messages:m8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartedQuarnStore store;
        c.change(store);
        EXPECT_EQ(store.start(), c.start);
        EXPECT_EQ(store.read("m1"), c.read_m1);
        EXPECT_EQ(store.full_check(), c.full_check);
    }

    // A message in the middle of those written since, tampered with: the start
    // before the pass leaves it to the pass, which refuses it and stops just
    // before it; the next start refuses it, and the other messages still read.
    {
        StartedQuarnStore s;
        for (const char* id : {"m4", "m5", "m6", "m7"}) s.write(id);
        s.move_value("m4", "m6");
        EXPECT_EQ(s.start(), ok);
        EXPECT_EQ(s.pass(), "Quarn v4 row failed authentication: quarn_messages:m6");
        EXPECT_EQ(s.start(), "Quarn v4 row failed authentication: quarn_messages:m6");
        EXPECT_EQ(s.read("m1"), "text of m1");
        EXPECT_EQ(s.read("m7"), "text of m7");
        EXPECT_EQ(s.read("m6"), refused_read);
    }

    // Keys that are not the store's stop the start at the newest sealed row.
    StartedQuarnStore store;
    const auto account =
        text(store.db, "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'");
    const auto other = random_array<32>();
    ASSERT_TRUE(store.workspace.credentials()->store(kContinuityDataKeyService, account,
                                                     base64url_encode(std::span<const std::uint8_t>(other))));
    EXPECT_TRUE(store.start().starts_with("Quarn v4 row failed authentication: ")) << store.start();
}

}  // namespace
}  // namespace orvel
