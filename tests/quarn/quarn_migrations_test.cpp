/*
 * Runs the Quarn schema migrations against real SQLite databases and checks what they copy, stage,
 * quarantine or refuse. The first group starts from an empty store or from hand-written rows of
 * versions 1 to 3 and follows them into the account-bound tables or the quarantine. The second
 * group builds a migrated store of sealed messages, alters single values and starts it again.
 * Values are sealed for one account, row and field, so much of the setup consists of values bound
 * to the wrong one of these. The order matters throughout: rows in an old layout must be written
 * before the migration that replaces it.
 */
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



// The workspace is declared first because the connection and the key store are both made from it,
// and members are constructed in the order of declaration.
class QuarnMigrationsTest : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    db::Connection db = workspace.connection();
    ContinuityDataKeyStore keys{workspace.credentials(), true};

    // With authenticate set, sealed values are authenticated with the keys. Without it, the owner,
    // the form of the sealed value and the account it names are still checked, as the tests on
    // protected rows show.
    Status migrate(bool authenticate = true) { return migrate_quarn_store(db, keys, authenticate); }
};

TEST_F(QuarnMigrationsTest, EmptyDatabaseReachesEveryVersionAndASecondRunWritesNothing) {
    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_schema_migrations"), 12);
    // One number checks both ends: the lowest version 1 times 100 plus the highest version 12
    // gives 112.
    EXPECT_EQ(count(db, "SELECT MIN(version) * 100 + MAX(version) FROM quarn_schema_migrations"), 112);
    for (std::int64_t version = 1; version <= 12; ++version)
        EXPECT_EQ(text(db, "SELECT checksum FROM quarn_schema_migrations WHERE version = " + std::to_string(version)),
                  quarn_migration_checksum(quarn_schema_sql(version)));

    // Only the seed rows existed: they wait for a claim, and the claim has no data.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine "
                        "WHERE reason = 'legacy_owner_pending_authentication'"),
              6);
    // No field was sealed again, and the six quarantined rows are the seed rows counted above.
    EXPECT_EQ(text(db, "SELECT resealed_field_count || '/' || quarantined_row_count "
                       "FROM quarn_account_crypto_binding_state"),
              "0/6");
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "no_data");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_identity"), 0);

    // SQLite counts here the rows inserted, updated or deleted through this connection since it
    // was opened. An unchanged total shows that neither kind of repeated run wrote a row.
    const auto before = sqlite3_total_changes64(db.handle());
    ASSERT_TRUE(migrate(false));
    ASSERT_TRUE(migrate(true));
    EXPECT_EQ(sqlite3_total_changes64(db.handle()), before);
}

TEST_F(QuarnMigrationsTest, ChangedChecksumIsDriftAndLaterVersionsAreNotTouched) {
    ASSERT_TRUE(testing::apply_quarn_schema_version(db, 1));
    ASSERT_TRUE(testing::apply_quarn_schema_version(db, 2));
    const std::string recorded = text(db, "SELECT checksum FROM quarn_schema_migrations WHERE version = 2");
    std::string changed = recorded;
    // Swaps one character for a different one whatever it was, so the checksum keeps its length
    // but can no longer match.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    ASSERT_TRUE(db.run("UPDATE quarn_schema_migrations SET checksum = ?1 WHERE version = 2", changed));

    // The second attempt shows that a refused run leaves the store as it was and does not accept
    // the changed checksum.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = migrate();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Quarn migration checksum drift for version 2");
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_schema_migrations"), 2);
    // A column added by a later version is still absent, so the drift was found before any further
    // schema change was applied.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('quarn_messages') WHERE name = 'provider_order'"), 0);
}

TEST_F(QuarnMigrationsTest, DeletedCryptoRecordFailsEveryLaterRun) {
    ASSERT_TRUE(migrate());
    // The recorded versions still say that the migration was done. The missing state row must then
    // be reported as incomplete and not quietly written again.
    ASSERT_TRUE(db.execute("DELETE FROM quarn_account_crypto_binding_state"));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(migrate().error(), "Quarn account-bound crypto migration state is incomplete");
}

TEST_F(QuarnMigrationsTest, EarlierEditionOfVersionFourLeadsToRepair) {
    ASSERT_TRUE(migrate());
    ASSERT_TRUE(db.execute("DELETE FROM quarn_legacy_account_claims"));
    // A recorded checksum of the earlier edition is accepted and does not count as drift. The
    // claim row was deleted first, so the status checked below has to be written by this run.
    ASSERT_TRUE(db.run("UPDATE quarn_schema_migrations SET checksum = ?1 WHERE version = 4",
                       kQuarnV4EarlierChecksum));
    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "repair_required");
}

// Version 1 rows as an earlier build wrote them: one conversation, three
// messages sharing one request id, a run.
void write_version1_rows(db::Connection& db) {
    // The inserts below list values without column names for two tables, so they depend on the
    // version 1 layout and must run before any later version.
    ASSERT_TRUE(testing::apply_quarn_schema_version(db, 1));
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

    // The first message with a shared request id is the canonical one, and each later one is
    // recorded as its duplicate. The inner ORDER BY fixes the order in which the pairs are joined.
    EXPECT_EQ(text(db, "SELECT group_concat(canonical_message_id || '>' || duplicate_message_id, ',') FROM "
                       "(SELECT * FROM quarn_request_id_reconciliations_legacy_v4 ORDER BY duplicate_message_id)"),
              "m1>m2,m1>m3");
    // Only m1 keeps the request id. It is cleared on m2 and m3, and m4 never had one.
    EXPECT_EQ(text(db, "SELECT group_concat(coalesce(request_id, '-'), ',') FROM "
                       "(SELECT * FROM quarn_messages_legacy_v4 ORDER BY rowid)"),
              "req-1,-,-,-");
    // Old messages get their order from the row id: m1 to m4 become 10, 20, 30 and 40.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_messages_legacy_v4 WHERE provider_order = rowid * 10"), 4);
    // The old run had no cutoff, so it receives the id of the message it answers.
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs_legacy_v4"), "m1");
    EXPECT_EQ(text(db, "SELECT title FROM quarn_legacy_memory_documents_legacy_v4"), "Doc");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'quarn_memory_documents'"), 0);

    // 1 identity, 1 settings, 4 permissions, 1 conversation, 4 messages, 1 run,
    // 1 memory document and 2 reconciliations.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quarn_account_quarantine "
                        "WHERE reason = 'legacy_owner_pending_authentication'"),
              15);
    // Rows without an owner are not handed to an account by the migration. The claim stays pending
    // and names the account that may take them.
    EXPECT_EQ(text(db, "SELECT status || '/' || coalesce(claimable_account_ref, '-') FROM quarn_legacy_account_claims"),
              "pending/account.42");
}

TEST_F(QuarnMigrationsTest, OwnedRowsOfCanonicalOwnersAreCopiedAndOthersQuarantined) {
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(testing::apply_quarn_schema_version(db, version));
    // Adding the owner column by hand before version 4 gives a store whose rows can already name
    // an account, the case the copying step handles.
    for (std::string_view table : kQuarnAccountBoundTables)
        ASSERT_TRUE(db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT"));

    const auto& cipher = *workspace.shared().field_cipher;
    auto title = seal_quarn_field(cipher, build_quarn_field_binding("account.7", "conversation", "c1", "title"),
                                  "{\"title\":\"Owned\"}");
    ASSERT_TRUE(title) << title.error();
    // Sealed before values named their account: the migration binds it.
    auto unbound = *read_quarn_sealed_field_json(*title);
    // Only the account name is removed; the nonce and ciphertext stay those sealed for account.7.
    unbound.account_ref.reset();
    // The three rows cover a valid owner, an owner that is not canonical because of its leading
    // zero, and no owner. Only c1 carries a sealed title.
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations (conversation_id, title, status, created_at, updated_at, "
                       "title_ciphertext, owner_account_ref) VALUES "
                       "('c1', '[sealed]', 'open', 't', 't', ?1, 'account.7'), "
                       "('c2', 'Leading zero', 'open', 't', 't', NULL, 'account.07'), "
                       "('c3', 'No owner', 'open', 't', 't', NULL, NULL)",
                       write_quarn_sealed_field_json(unbound)));

    ASSERT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT owner_account_ref || ':' || conversation_id FROM quarn_conversations"), "account.7:c1");
    // The stored value equals the one sealed with the account name before it was removed. Binding
    // therefore puts the name back without encrypting the title again.
    EXPECT_EQ(text(db, "SELECT title_ciphertext FROM quarn_conversations"), *title);
    // A source key is the owner and the row id joined by a colon, with [unowned] in place of a
    // missing owner. That entry sorts first because "[" comes before "a" in byte order.
    EXPECT_EQ(text(db, "SELECT group_concat(source_key || '=' || reason, ',') FROM (SELECT * FROM "
                       "quarn_account_quarantine WHERE source_table = 'quarn_conversations' ORDER BY source_key)"),
              "[unowned]:c3=legacy_owner_missing,account.07:c2=owner_or_relationship_invalid");
    EXPECT_EQ(text(db, "SELECT reason FROM quarn_account_quarantine WHERE source_table = 'quarn_runtime_settings'"),
              "owner_invalid");
    // The one field counted is the title of c1, which needed its account name added.
    EXPECT_EQ(text(db, "SELECT resealed_field_count FROM quarn_account_crypto_binding_state"), "1");
    EXPECT_EQ(text(db, "SELECT status FROM quarn_legacy_account_claims"), "repair_required");
}

TEST_F(QuarnMigrationsTest, OwnedCopyDropsReferencesToRowsThatWereNotCopied) {
    for (std::int64_t version : {1, 2, 3}) ASSERT_TRUE(testing::apply_quarn_schema_version(db, version));
    for (std::string_view table : kQuarnAccountBoundTables)
        ASSERT_TRUE(db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN owner_account_ref TEXT"));
    const auto& cipher = *workspace.shared().field_cipher;
    // A sealed value is tied to its account, kind, id and field, so every row below needs its own.
    // On failure the helper records the error and returns an empty string, because ASSERT cannot
    // be used where a value is returned.
    auto seal = [&](std::string_view kind, std::string_view id, std::string_view field, std::string_view plaintext) {
        auto sealed = seal_quarn_field(cipher, build_quarn_field_binding("account.7", kind, id, field), plaintext);
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed.value_or("");
    };
    // m1 names run r1, whose requester message was never written, and r2's
    // history cutoff names a lost message: neither reference may survive.
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
    // Enforcement of foreign keys is off while the rows are written, since some of them name
    // messages that do not exist. It is turned on again before the migration runs.
    ASSERT_TRUE(db.run("INSERT INTO quarn_conversations (conversation_id, title, status, created_at, updated_at, "
                       "title_ciphertext, owner_account_ref) VALUES ('c1', '[sealed]', 'open', 't', 't', ?1, 'account.7')",
                       seal("conversation", "c1", "title", "{\"title\":\"t\"}")));
    ASSERT_TRUE(db.run("INSERT INTO quarn_messages (message_id, conversation_id, run_id, role, content, status, "
                       "created_at, payload_ciphertext, provider_order, owner_account_ref) VALUES "
                       "('m1', 'c1', 'r1', 'user', '', 'completed', 't', ?1, 10, 'account.7')",
                       seal("message", "m1", "payload", "{\"content\":\"c\",\"metadata\":{}}")));
    // Run r1 answers a message that does not exist and cannot be copied. Run r2 answers m1, which
    // does exist, so only its cutoff is broken.
    ASSERT_TRUE(db.run("INSERT INTO quarn_runs (run_id, conversation_id, requester_message_id, attempt, model, status, "
                       "created_at, updated_at, error_message_ciphertext, history_cutoff_message_id, owner_account_ref) "
                       "VALUES ('r1', 'c1', 'm-missing', 1, 'm', 'failed', 't', 't', ?1, 'm-missing', 'account.7'), "
                       "('r2', 'c1', 'm1', 1, 'm', 'failed', 't', 't', ?2, 'm-lost', 'account.7')",
                       seal("run", "r1", "errorMessage", "null"), seal("run", "r2", "errorMessage", "null")));
    ASSERT_TRUE(db.execute("PRAGMA foreign_keys = ON"));

    ASSERT_TRUE(migrate()) << migrate().error();
    // The message itself is sound and is copied, but r1 was not, so its link to the run becomes
    // NULL.
    EXPECT_EQ(text(db, "SELECT coalesce(run_id, 'null') FROM quarn_messages WHERE message_id = 'm1'"), "null");
    // The lost cutoff is replaced by the message the run answers, which is the same value a run
    // without any cutoff receives.
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs WHERE run_id = 'r2'"), "m1");
    EXPECT_EQ(text(db, "SELECT reason FROM quarn_account_quarantine WHERE source_key = 'account.7:r1'"),
              "owner_or_relationship_invalid");
    // The store opens for the rows that were copied, and the staging copies keep the links dropped.
    EXPECT_TRUE(migrate()) << migrate().error();
    EXPECT_EQ(text(db, "SELECT run_id FROM quarn_messages_legacy_v4 WHERE message_id = 'm1'"), "r1");
    EXPECT_EQ(text(db, "SELECT history_cutoff_message_id FROM quarn_runs_legacy_v4 WHERE run_id = 'r2'"), "m-lost");
}

// Every Quarn call opens the store: once migrated, the opening's migration
// step only reads, so a writer holding the database goes on undisturbed, and
// no pass over every run looks for cutoffs no run can lack.
TEST_F(QuarnMigrationsTest, ASettledStoreIsMigratedAgainWithoutTheWriteLock) {
    ASSERT_TRUE(migrate()) << migrate().error();
    auto writer = workspace.connection();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    // With no busy timeout, an attempt by the migration to write fails immediately. It cannot
    // succeed by waiting for the other connection.
    ASSERT_TRUE(db.set_busy_timeout(0));
    EXPECT_TRUE(migrate()) << migrate().error();
    EXPECT_TRUE(migrate(false)) << migrate(false).error();
    ASSERT_TRUE(writer.execute("ROLLBACK"));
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
    // The title in c2 was sealed for c1. It names the right account, but the row id is part of
    // what was sealed, so authentication fails.
    EXPECT_EQ(migrate(true).error(), "Quarn v4 row failed authentication: quarn_conversations:c2");
    // The lighter check does not decrypt, so it cannot notice that a well-formed value for the
    // right account belongs to another row.
    EXPECT_TRUE(migrate(false));

    auto other = *read_quarn_sealed_field_json(*title);
    // Changing the account named in the value is visible without any key, so both checks refuse
    // it, each with its own message.
    other.account_ref = "account.43";
    ASSERT_TRUE(db.run("UPDATE quarn_conversations SET title_ciphertext = ?1 WHERE conversation_id = 'c2'",
                       write_quarn_sealed_field_json(other)));
    EXPECT_EQ(migrate(true).error(), "Quarn v4 row is not account-bound: quarn_conversations:c2");
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row owner is unbound: quarn_conversations:c2");

    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET title_ciphertext = NULL WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has no protected representation: quarn_conversations:c2");
    // This is valid JSON but not a sealed value, so it must be reported differently from the NULL
    // above.
    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET title_ciphertext = '{\"nonce\":1}' "
                           "WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has invalid sealed data: quarn_conversations:c2");
    // The sealed value is still invalid at this point, yet the owner is what gets reported: it is
    // checked before the value.
    ASSERT_TRUE(db.execute("UPDATE quarn_conversations SET owner_account_ref = 'account.042' "
                           "WHERE conversation_id = 'c2'"));
    EXPECT_EQ(migrate(false).error(), "Quarn v4 row has invalid owner: quarn_conversations:c2");

    // A value in another but valid layout (white space) is checked in full, not skipped.
    ASSERT_TRUE(db.execute("DELETE FROM quarn_conversations WHERE conversation_id = 'c2'"));
    // The row c2 had to go first, or its failure would hide the result for c1. The added spaces
    // change the text but not the JSON it holds, so both checks still pass.
    ASSERT_TRUE(db.run("UPDATE quarn_conversations SET title_ciphertext = ?1 WHERE conversation_id = 'c1'",
                       " " + *title + " "));
    EXPECT_TRUE(migrate(false));
    EXPECT_TRUE(migrate(true));
}

// A workspace whose Quarn store holds one conversation of sealed messages,
// started once.
struct StartedQuarnStore {
    QuarnTestWorkspace workspace;
    db::Connection db = workspace.connection();

    // The first start creates the tables, so it must come before any insert. The last one
    // authenticates the rows just written, so every test begins with a store already known to
    // pass.
    explicit StartedQuarnStore(int messages = 3) {
        EXPECT_EQ(start(), "");
        auto store = workspace.open();
        const auto& cipher = store.cipher();
        auto title = seal_quarn_conversation_payload(cipher, "account.42", "c1", {"Trip"});
        EXPECT_TRUE(db.run("INSERT INTO quarn_conversations VALUES ('account.42', 'c1', '[sealed]', 'open', 't', 't', "
                           "?1)",
                           title.value()));
        // One transaction covers all messages, so a store of 1200 does not pay for a commit on
        // each insert.
        EXPECT_TRUE(db.execute("BEGIN"));
        for (int i = 1; i <= messages; ++i) write(store, "m" + std::to_string(i));
        EXPECT_TRUE(db.execute("COMMIT"));
        EXPECT_EQ(start(), "") << "the first start";
    }
    // The order number comes from the rows already present: the first message gets 0 * 10 + 10 =
    // 10, the second 20. The payload is sealed for this id, so it authenticates only in its own
    // row.
    void write(QuarnStore& store, std::string id) {
        auto payload = seal_quarn_message_payload(store.cipher(), "account.42", id, {"text of " + id, {}});
        ASSERT_TRUE(db.run("INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, "
                           "status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES "
                           "('account.42', ?1, 'c1', 'user', '', 'completed', '{}', 't', ?2, "
                           "(SELECT COUNT(*) * 10 + 10 FROM quarn_messages))",
                           id, payload.value()));
    }
    std::string stored(std::string_view id) {
        return text(db, "SELECT payload_ciphertext FROM quarn_messages WHERE message_id = '" + std::string(id) + "'");
    }
    void put(std::string_view id, const std::string& value) {
        ASSERT_TRUE(db.run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = ?2", value, id));
    }
    // One character inside the sealed value changed, as an edit of the file with the app stopped does.
    void change_one_byte(std::string_view id) {
        auto value = stored(id);
        // The position is the end of the 15-character prefix plus half the distance from the
        // prefix to the end of the value. With the prefix at 15 in a value of 215 characters that
        // is 15 + 15 + 100 = 130, well inside the encoded data.
        const auto at = value.find("orvel-field:v3:") + 15 + (value.size() - value.find("orvel-field:v3:")) / 2;
        // A and B both belong to the base64url alphabet, so the value can still be decoded and the
        // failure comes from authentication and not from parsing.
        value[at] = value[at] == 'A' ? 'B' : 'A';
        put(id, value);
    }
    // One message's sealed value put in another's row, as a tampering that knows the format does.
    void move_value(std::string_view from, std::string_view to) { put(to, stored(from)); }
    // The Quarn part of a start, with keys read afresh as a new process reads them.
    std::string start() {
        // A new key store for each start means that a key replaced in the credentials is picked up
        // and not hidden by one already loaded.
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        auto migrated = migrate_quarn_store(db, keys, true);
        return migrated ? "" : migrated.error();
    }
    // Runs only the authentication of rows, with a chosen number of threads, so that the results
    // of different counts can be compared on the same database.
    std::string check(unsigned threads) {
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        auto checked = authenticate_quarn_protected_rows(db, keys, threads);
        return checked ? "" : checked.error();
    }
};

// Every start authenticates every sealed row, the oldest as much as the newest:
// a changed one stops it with the row's failure, and the same start after the
// row is put back goes on.
TEST(QuarnStartCheck, EveryStartAuthenticatesEveryRowAndARestoredRowPassesAgain) {
    const std::string ok;
    struct Case {
        std::string name;
        std::string row;  // the message changed and put back
        std::function<void(StartedQuarnStore&)> change;
        std::string start;  // the start's error, empty when it passes
    };
    const Case cases[] = {
        {"nothing changed", "m1", [](StartedQuarnStore&) {}, ok},
        {"one byte of the oldest message, which the last start proved", "m1",
         [](StartedQuarnStore& s) { s.change_one_byte("m1"); }, "Quarn v4 row failed authentication: quarn_messages:m1"},
        {"one byte of a middle message", "m2", [](StartedQuarnStore& s) { s.change_one_byte("m2"); },
         "Quarn v4 row failed authentication: quarn_messages:m2"},
        {"another row's value in the newest message", "m3", [](StartedQuarnStore& s) { s.move_value("m1", "m3"); },
         "Quarn v4 row failed authentication: quarn_messages:m3"},
        {"the value bound to another account", "m2",
         [](StartedQuarnStore& s) {
             auto value = s.stored("m2");
             // Both names have ten characters and only the text around the ciphertext changes. The
             // refusal is for the account and not for failed authentication.
             value.replace(value.find("account.42"), 10, "account.43");
             s.put("m2", value);
         },
         "Quarn v4 row is not account-bound: quarn_messages:m2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new store, so no damage carries over from one case to the next.
        StartedQuarnStore store;
        const auto original = store.stored(c.row);
        c.change(store);
        EXPECT_EQ(store.start(), c.start);
        // Putting the old value back is enough for the next start to pass, so the failed start
        // left no lasting mark in the store.
        store.put(c.row, original);
        EXPECT_EQ(store.start(), ok) << "after the row is put back";
    }

    // Keys that are not the store's stop the start at its first sealed row.
    StartedQuarnStore store;
    // The name under which the active key is kept is read from the store, so that the next step
    // replaces exactly the key a start will load.
    const auto account =
        text(store.db, "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'");
    // The replacement is also 32 bytes and encoded in the same way. It loads as a key, and the
    // failure shows only when a row is authenticated.
    const auto other = random_array<32>();
    ASSERT_TRUE(store.workspace.credentials()->store(kContinuityDataKeyService, account,
                                                     base64url_encode(std::span<const std::uint8_t>(other))));
    EXPECT_TRUE(store.start().starts_with("Quarn v4 row failed authentication: ")) << store.start();
}

// The rows are spread over threads, and the failure reported is the first in
// table and row order whichever thread met one first: the same as one thread's.
TEST(QuarnStartCheck, ThreadsReportTheFirstFailingRowAsOneThreadDoes) {
    // With this many rows the work can be split, and damaged rows far apart can fall to different
    // threads.
    StartedQuarnStore store(1200);
    for (const unsigned threads : {1u, 2u, 4u, 8u}) EXPECT_EQ(store.check(threads), "") << threads;
    // The later row is damaged as well, so a thread working further on can meet its failure before
    // another thread reaches m700.
    store.change_one_byte("m1100");
    store.change_one_byte("m700");
    // As text, "m1100" sorts before "m700". Expecting m700 shows that rows are compared by their
    // place in the table and not by the spelling of their ids.
    for (const unsigned threads : {1u, 2u, 4u, 8u})
        EXPECT_EQ(store.check(threads), "Quarn v4 row failed authentication: quarn_messages:m700") << threads;
    // A row of an earlier table comes first, whatever rows the threads met before it.
    ASSERT_TRUE(store.db.execute("UPDATE quarn_conversations SET title_ciphertext = (SELECT payload_ciphertext FROM "
                                 "quarn_messages WHERE message_id = 'm1')"));
    // Both damaged messages are still there. The conversation is reported because its table is
    // checked earlier, and its title fails because it holds a value sealed for message m1.
    for (const unsigned threads : {1u, 2u, 4u, 8u})
        EXPECT_EQ(store.check(threads), "Quarn v4 row failed authentication: quarn_conversations:c1") << threads;
}

}  // namespace
}  // namespace orvel
