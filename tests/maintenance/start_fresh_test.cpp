/*
 * Runs the Start fresh reset on a real SQLite workspace in a temporary folder and checks its
 * answer, the rows it leaves, the receipt it records and the files in its backup folder. The
 * fixture signs in account 42 and seeds one continuity row for it and one for account 7, so a test
 * can tell clearing by owner from clearing a whole table. The clock is fixed, so times are
 * compared as literals and only generated ids as patterns. The service callbacks count their
 * calls, which shows how far a reset got.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "fixtures/temp_folder.h"
#include "maintenance/start_fresh_reset.h"
#include "memory/store/memory_record_store.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Reads in binary so that line feeds compare byte for byte. A file that cannot be opened gives an
// empty string and no error.
std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Member order matters: root is built from temp, and db is declared after both, so the connection
// closes before the temporary folder is destroyed.
struct StartFresh : ::testing::Test {
    testing::TempFolder temp{"start-fresh"};
    fs::path root = temp.path() / "ws";
    // 09:30:15 on 1 March 2026, which the tests expect as 2026-03-01T09:30:15Z in records and as
    // 20260301T093015Z in the backup folder's name.
    FixedClock clock{sys_days(2026y / 3 / 1) + 9h + 30min + 15s};
    // Empty until SetUp, because the database can be opened only after the workspace has been
    // initialised.
    std::optional<WorkspaceDatabase> db;
    int cache_clears = 0;
    int defaults_runs = 0;

    void SetUp() override {
        // Installed before the workspace is initialised, and new for each test, so no credential
        // from an earlier test is found.
        platform::set_credential_store_for_testing(std::make_shared<platform::MemoryCredentialStore>());
        ASSERT_TRUE(initialize_workspace(root));
        db.emplace(open_workspace_db(root).value());
        auto state = default_account_state();
        // Account id 42 corresponds to the owner reference "account.42" in the rows seeded below.
        state.account_id = 42;
        state.signed_in = true;
        state.status = "signed_in";
        ASSERT_TRUE(write_account_state(*db, state));
        // Takes nothing but the database, so the state has to be written first. The signed-out
        // test repeats the same two steps in the same order.
        ASSERT_TRUE(sync_account_authority_from_state(*db));
        // Two owners' rows in a continuity table.
        for (const char* owner : {"account.42", "account.7"})
            ASSERT_TRUE(db->run("INSERT INTO overwatch_account_sequences (owner_account_ref, last_sequence, updated_at) "
                                "VALUES (?1, 3, 't')",
                                std::string(owner)));
    }

    // The callbacks capture the fixture and the clock is passed by pointer, so the result must not
    // outlive the test. The counters add up over several resets in one test.
    StartFreshServices services() {
        StartFreshServices s;
        s.clock = &clock;
        s.ensure_sync_defaults = [this](db::Connection&) -> Status {
            ++defaults_runs;
            return {};
        };
        s.clear_pairing_setup_code_cache = [this]() -> Status {
            ++cache_clears;
            return {};
        };
        return s;
    }

    // Unwraps without a check, so the query has to yield a row; count(*) does so even on an empty
    // table.
    std::int64_t count(const std::string& sql) { return db->query_scalar<std::int64_t>(sql).value(); }
};

TEST_F(StartFresh, ConfirmationIsExactAndCreatesNothing) {
    // Wrong case, a leading space, a trailing space and nothing at all: the text is neither
    // trimmed nor case-folded before it is compared.
    for (std::string confirm : {"reset", " RESET", "RESET ", ""}) {
        auto result = start_fresh_app(*db, root, {confirm, true, true}, services());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Type RESET exactly to start fresh.");
    }
    // A refusal comes before the backup step, so not even the parent folder appears.
    EXPECT_FALSE(fs::exists(root / "backups"));
}

TEST_F(StartFresh, ClearsOnlyTheAccountsRowsWithReceiptAndProof) {
    // A baseline is taken because initialising the workspace may already have recorded receipts.
    const auto receipts_before = count("SELECT count(*) FROM receipts");
    auto result = start_fresh_app(*db, root, {"RESET", false, false}, services());
    ASSERT_TRUE(result) << result.error();
    const auto& r = *result;
    EXPECT_TRUE(std::regex_match(r.receipt_id, std::regex("^receipt\\.start-fresh\\.[0-9a-f]{32}$")));
    ASSERT_EQ(r.cleared.size(), 1u);
    // Two rows were seeded and one belongs to the signed-in account; 2 here would mean that
    // account.7 was counted as well.
    EXPECT_EQ(r.cleared[0].row_count, 1);
    EXPECT_EQ(count("SELECT count(*) FROM overwatch_account_sequences WHERE owner_account_ref = 'account.7'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM overwatch_account_sequences WHERE owner_account_ref = 'account.42'"), 0);
    // The receipts table is not cleared, and the reset adds exactly one row to it.
    EXPECT_EQ(count("SELECT count(*) FROM receipts"), receipts_before + 1);
    EXPECT_EQ(defaults_runs, 1);
    EXPECT_EQ(cache_clears, 1);

    const auto proof = db->query_scalar<std::string>("SELECT proof FROM receipts WHERE id = ?1", r.receipt_id).value();
    // The proof is one string of key=value lines, so the order of the lines is fixed by this
    // comparison as much as their values are.
    EXPECT_EQ(proof, "backup=" + r.backup_path + "\nsha256=" + r.backup_sha256 +
                         "\ncleared_rows=1\nclear_quarn=false\nclear_memory=false\n"
                         "account_credentials_preserved=true\nphone_data_untouched=true");
    // Joins the four columns with bars so that a single comparison covers the whole row.
    const auto row = db->query_one("SELECT timestamp, action, target, result FROM receipts WHERE id = ?1",
                                   [](const db::Statement& s) {
                                       return s.column_text(0) + "|" + s.column_text(1) + "|" + s.column_text(2) +
                                              "|" + s.column_text(3);
                                   },
                                   r.receipt_id);
    EXPECT_EQ(row.value(), "2026-03-01T09:30:15Z|Start fresh|ORVEL OS local continuity state|completed");

    // backup_path names the database copy; the receipt and the manifest lie beside it in the same
    // folder.
    const fs::path folder = fs::path(r.backup_path).parent_path();
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("^start-fresh-20260301T093015Z-[0-9a-f]{8}$")));
    EXPECT_EQ(folder.parent_path(), root / "backups");
    // The copy still holds both owners' rows.
    auto copy = db::Connection::open(r.backup_path).value();
    // Two rows mean that the copy was taken before account.42's row was deleted.
    EXPECT_EQ(copy.query_scalar<std::int64_t>("SELECT count(*) FROM overwatch_account_sequences").value(), 2);
    // In this mode SQLite keeps no write-ahead log beside the database, so the single file that
    // was hashed and measured is the complete backup.
    EXPECT_EQ(copy.query_scalar<std::string>("PRAGMA journal_mode").value(), "delete");

    // One writer: the answer compact, the file pretty with a line feed, same keys in the same order.
    const auto compact = StartFreshReceipt_serialize(r, false);
    const auto file = file_text(folder / "reset-receipt.json");
    // ordered_json keeps the keys as they were parsed. The plain json type would sort them, and
    // the comparison would then fail for any order but the alphabetical one.
    EXPECT_EQ(file, nlohmann::ordered_json::parse(compact).dump(2) + "\n");
    // The whole text is pinned, key names and order included. The backup path is spliced in
    // unescaped, so this relies on a temporary path without characters that JSON escapes.
    EXPECT_EQ(compact, R"({"receiptId":")" + r.receipt_id + R"(","status":"completed","backupPath":")" + r.backup_path +
                           R"(","backupSha256":")" + r.backup_sha256 + R"(","backupByteLength":)" +
                           std::to_string(r.backup_byte_length) +
                           R"(,"sqliteIntegrity":"ok","cleared":[{"scope":"Continuity ledger, projections, pairing/trust, sessions, cursors, cached messages and contacts","rowCount":1}],"preserved":["Vaskerune account state and OS credential-store entries","ORVEL Core provider configuration, API Vault entries, tools, skills, and MCP configuration","ORVEL installation identity and signing key","Local machines, agents, dashboards, projects, files, and artifacts","Phone-side Ombrel data","Timestamped reset backups"],"clearQuarn":false,"clearMemory":false,"resetAt":"2026-03-01T09:30:15Z"})");

    const auto manifest = nlohmann::ordered_json::parse(file_text(folder / "manifest-before-reset.json"));
    // The manifest describes the state before anything is cleared, so it carries the request and
    // the backup's digest but is not expected to hold cleared counts.
    EXPECT_EQ(manifest["status"], "backup-complete-before-reset");
    EXPECT_EQ(manifest["accountRef"], "account.42");
    EXPECT_EQ(manifest["capturedAt"], "2026-03-01T09:30:15Z");
    EXPECT_EQ(manifest["requestedClearQuarn"], false);
    EXPECT_EQ(manifest["backupSha256"], r.backup_sha256);
    // The same number of entries as the "preserved" list in the receipt text above.
    EXPECT_EQ(manifest["preserved"].size(), 6u);
}

TEST_F(StartFresh, EmptyClearedListIsAnArray) {
    StartFreshReceipt receipt;
    // A receipt with nothing cleared still has to carry the key with an empty array; null or a
    // left-out key would not match.
    EXPECT_NE(StartFreshReceipt_serialize(receipt, false).find(R"("cleared":[],)"), std::string::npos);
}

TEST_F(StartFresh, QuarnHistoryGoesForTheAccountOnlyAndMemoryGoesWhole) {
    // A conversation with one message for each of two accounts, a node of each in the
    // companion's memory graph, and local memory that belongs to no account.
    for (const char* owner : {"account.42", "account.7"}) {
        // Both owners get the same ids (c1, m1, n1), so a delete that matched on the id alone
        // would take account.7's rows too and fail the counts below.
        const std::string o(owner);
        ASSERT_TRUE(db->run("INSERT INTO quarn_conversations (owner_account_ref, conversation_id, title, status, "
                            "created_at, updated_at) VALUES (?1, 'c1', '[sealed]', 'open', 't', 't')",
                            o));
        ASSERT_TRUE(db->run("INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, "
                            "content, status, created_at) VALUES (?1, 'm1', 'c1', 'user', '[sealed]', 'completed', 't')",
                            o));
        ASSERT_TRUE(db->run("INSERT INTO ombrel_orvel_node_nodes (owner_account_ref, id, label, kind, updated_at) "
                            "VALUES (?1, 'n1', 'Node', 'topic', 't')",
                            o));
    }
    // These rows carry no owner, so clearing memory can only take them all.
    for (const char* id : {"note-1", "note-2"})
        ASSERT_TRUE(db->run("INSERT INTO memory_notes (id, title, path, tags_json, links_json, source, updated_at) "
                            "VALUES (?1, 'Note', '/v/n.md', '[]', '[]', 'vault', 't')",
                            std::string(id)));

    const auto quarn = start_fresh_app(*db, root, {"RESET", true, false}, services());
    ASSERT_TRUE(quarn) << quarn.error();
    // The continuity scope comes first in the list and the optional scope second, which is why
    // index 1 is read here and in the memory passes.
    ASSERT_EQ(quarn->cleared.size(), 2u);
    EXPECT_EQ(quarn->cleared[1].scope, "Quarn runs, conversations, messages, tool calls, approvals, and run receipts");
    // One conversation and one message of account.42.
    EXPECT_EQ(quarn->cleared[1].row_count, 2);
    for (const char* table : {"quarn_conversations", "quarn_messages"}) {
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE owner_account_ref = 'account.42'"), 0)
            << table;
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE owner_account_ref = 'account.7'"), 1)
            << table;
    }
    // Without the memory flag both owners' nodes stay, as do the notes.
    EXPECT_EQ(count("SELECT count(*) FROM ombrel_orvel_node_nodes"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM memory_notes"), 2);

    // Initialisation may leave rows of its own in the memory tables: the first pass counts
    // them too, the second exactly what was added since.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            ASSERT_TRUE(db->run("INSERT INTO memory_notes (id, title, path, tags_json, links_json, source, updated_at) "
                                "VALUES ('note-3', 'Note', '/v/n.md', '[]', '[]', 'vault', 't')"));
            ASSERT_TRUE(db->run("INSERT INTO ombrel_orvel_node_nodes (owner_account_ref, id, label, kind, updated_at) "
                                "VALUES ('account.42', 'n2', 'Node', 'topic', 't')"));
        }
        // The second pass runs on tables that the first has emptied, so its count depends on the
        // two rows just added and not on what initialisation left.
        const auto memory = start_fresh_app(*db, root, {"RESET", false, true}, services());
        ASSERT_TRUE(memory) << memory.error();
        ASSERT_EQ(memory->cleared.size(), 2u);
        EXPECT_EQ(memory->cleared[1].scope,
                  "Local Memory and ORVEL Node records, cognition queues, graph, embeddings, and imported Ombrel memory");
        // At least account.42's node plus note-1 and note-2.
        if (pass == 0) { EXPECT_GE(memory->cleared[1].row_count, 3); }
        // The node table has an owner, so account.7's node survives even though the notes go as a
        // whole.
        EXPECT_EQ(count("SELECT count(*) FROM ombrel_orvel_node_nodes WHERE owner_account_ref = 'account.7'"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM ombrel_orvel_node_nodes WHERE owner_account_ref = 'account.42'"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM memory_notes"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM quarn_conversations WHERE owner_account_ref = 'account.7'"), 1);
        if (pass == 1) {
            // Exactly note-3 and n2.
            EXPECT_EQ(memory->cleared[1].row_count, 2);
            const auto proof =
                db->query_scalar<std::string>("SELECT proof FROM receipts WHERE id = ?1", memory->receipt_id);
            ASSERT_TRUE(proof);
            // cleared_rows is the total over both scopes: the continuity row went with the first
            // reset of this test, so the sum is 0 + 2.
            EXPECT_NE(proof->find("\ncleared_rows=2\nclear_quarn=false\nclear_memory=true\n"), std::string::npos)
                << *proof;
        }
    }
}

// The account's records live in its own memory database: clearing memory empties
// it too, after a copy beside the workspace's backup; without the flag it stays.
TEST_F(StartFresh, ClearingMemoryEmptiesTheAccountsOwnMemoryDatabase) {
    // The folder is named after the owner reference, so it has to match the signed-in account for
    // the reset to find the database in it.
    const auto folder = root / "system" / "memory" / "accounts" / "account.42";
    fs::create_directories(folder);
    {
        // The block closes this connection before the reset opens the same file.
        auto memory = open_memory_database(folder / "orvel.db");
        ASSERT_TRUE(memory) << memory.error();
        for (const char* id : {"receipt-a", "receipt-b"})
            ASSERT_TRUE(memory->run("INSERT INTO memory_receipts (receipt_id, action, status, proof_json, created_at) "
                                    "VALUES (?1, 'remember', 'completed', '{}', 't')",
                                    std::string(id)));
    }
    // Gives -1 when the file does not open or the query fails, so a missing database is not
    // mistaken for an emptied one. The connection closes on return and does not get in the way of
    // the next reset.
    const auto receipts_in = [](const fs::path& file) {
        auto opened = open_memory_database(file);
        return opened ? opened->query_scalar<std::int64_t>("SELECT count(*) FROM memory_receipts").value_or(-1) : -1;
    };

    // Clears Quarn history but not memory, to show that the other flag does not reach this
    // database.
    const auto kept = start_fresh_app(*db, root, {"RESET", true, false}, services());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(receipts_in(folder / "orvel.db"), 2);
    EXPECT_FALSE(fs::exists(fs::path(kept->backup_path).parent_path() / "memory-before-reset.sqlite3"));

    const auto cleared = start_fresh_app(*db, root, {"RESET", false, true}, services());
    ASSERT_TRUE(cleared) << cleared.error();
    // 0 and not -1: the file still opens and has its table, but the rows are gone.
    EXPECT_EQ(receipts_in(folder / "orvel.db"), 0);
    // At least the two receipts seeded above. at() throws if the memory scope is absent, where []
    // would read past the end.
    EXPECT_GE(cleared->cleared.at(1).row_count, 2);
    // The copy holds both rows, so it was made before the database was emptied.
    EXPECT_EQ(receipts_in(fs::path(cleared->backup_path).parent_path() / "memory-before-reset.sqlite3"), 2);
    // Detached again: the workspace's connection goes on alone.
    EXPECT_EQ(count("SELECT count(*) FROM pragma_database_list WHERE name = 'account_memory'"), 0);
}

TEST_F(StartFresh, ADeferredForeignKeyViolationKeepsEveryRow) {
    // A row that refers to account.42's sequence row, so deleting that row leaves a reference to
    // nothing.
    ASSERT_TRUE(db->execute("CREATE TABLE test_sequence_refs (ref TEXT NOT NULL REFERENCES "
                            "overwatch_account_sequences(owner_account_ref)); "
                            "INSERT INTO test_sequence_refs VALUES ('account.42');"));
    // SQLite enforces foreign keys per connection. With enforcement off, the reset would simply
    // succeed and the test would prove nothing.
    ASSERT_EQ(count("PRAGMA foreign_keys"), 1);
    const auto receipts_before = count("SELECT count(*) FROM receipts");
    auto result = start_fresh_app(*db, root, {"RESET", false, false}, services());
    ASSERT_FALSE(result);
    // The error comes from the commit and not from a delete, so the deletes had already run and
    // the rows below are there because of the rollback.
    EXPECT_EQ(result.error(), "Unable to commit Start fresh reset: FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT count(*) FROM overwatch_account_sequences"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM receipts"), receipts_before);
    // The cache is cleared only after a successful commit, so a reset that was undone leaves it as
    // it was.
    EXPECT_EQ(cache_clears, 0);
    // SQLite refuses BEGIN while a transaction is open, so this succeeds only if the failed reset
    // ended its own.
    EXPECT_TRUE(db->execute("BEGIN; COMMIT;")) << "the connection is left outside any transaction";
}

TEST_F(StartFresh, SignedOutIsDeniedBeforeAnyBackup) {
    // The default state replaces the signed-in one from SetUp. The confirmation below is correct,
    // so the refusal can only come from the account check.
    auto state = default_account_state();
    ASSERT_TRUE(write_account_state(*db, state));
    ASSERT_TRUE(sync_account_authority_from_state(*db));
    auto result = start_fresh_app(*db, root, {"RESET", false, false}, services());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("account_authority_denied")) << result.error();
    EXPECT_FALSE(fs::exists(root / "backups"));
}

TEST_F(StartFresh, InputRecordForms) {
    // The input may be an object or an array by position. Both flags may be left out and are then
    // false, but the confirmation is required, so the empty array fails.
    auto object = StartFreshAppInput_deserialize_value(nlohmann::json::parse(R"({"confirm":"RESET"})"));
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->clear_quarn);
    EXPECT_FALSE(object->clear_memory);
    EXPECT_TRUE(StartFreshAppInput_deserialize_value(nlohmann::json::parse(R"(["RESET"])")));
    EXPECT_TRUE(StartFreshAppInput_deserialize_value(nlohmann::json::parse(R"(["RESET",true,false])")));
    EXPECT_FALSE(StartFreshAppInput_deserialize_value(nlohmann::json::parse("[]")));
    EXPECT_EQ(StartFreshAppInput_deserialize_value(nlohmann::json::parse(R"(["RESET",true,false,1])")).error(),
              "invalid length 4, expected fewer elements in array");
    // A null flag is not the same as an absent one: absent means false, null is an error.
    EXPECT_EQ(StartFreshAppInput_deserialize_value(nlohmann::json::parse(R"({"confirm":"RESET","clearQuarn":null})"))
                  .error(),
              "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace orvel
