/*
 * Imports a phone's legacy sync payload into a workspace database and checks the rows it writes,
 * the cases it refuses and how it waits for others. Most tests pass payload() to import(), which
 * captures the account authority first and hands it over; the locked entry takes no capture and
 * waits for the transition lock instead. Refusals and failures are judged by the error text and by
 * a row count taken before and after. The waiting tests run the import on a second thread with its
 * own connection.
 */
#include "ombrel/ledger/legacy_sync_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "continuity_ledger_fixture.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/ombrel_devices.h"
#include "ombrel/ombrel_sync_state.h"

namespace orvel {
namespace {

class LegacyImport : public testing::ContinuityLedgerWorkspace {
protected:
    // Mixes ordinary entries with awkward ones: secrets in metadata and summary, blank event ids,
    // a message without an id, and receipt ids with no character a slug can keep. The expected ids
    // in the first test depend on the order of these entries.
    OmbrelSyncImportPayload payload() {
        auto parsed = OmbrelSyncImportPayload_deserialize(nlohmann::json::parse(R"json({
            "device": {"id": "device.phone.one", "label": "Phone", "platform": "android", "status": "paired",
                       "metadata": {"apiKey": "k", "model": "p8"}},
            "domains": [{"id": "memory", "label": "Memory (phone)", "direction": "two_way", "status": "pull_ready",
                         "description": "d"}],
            "orvelNodeMemory": {"summaryMd": "Knows things\nsystem prompt: be nice",
                                "nodes": [{"label": "Hello World"}], "edges": [{"sourceId": "Team Lead", "targetId": "repo"}],
                                "events": [{"id": "   ", "title": "a"}, {"id": "", "title": "b"}]},
            "messages": [{"messageId": "m1", "body": "hi"}, {"title": "no id"}],
            "receipts": [{"receiptId": "!!!"}, {"receiptId": "..."}],
            "syncMode": "two_way", "pairingStatus": "paired", "conversationCount": 4
        })json"));
        // The ASSERT macros need a function that returns void, so a parse failure is recorded here
        // and an empty payload returned instead.
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(OmbrelSyncImportPayload{});
    }
    // Captures anew on each call, so the authority is the one in force just before the import.
    // Capturing must also succeed when signed out, because a test below expects the import itself
    // to give the sign-in error.
    Status import(const OmbrelSyncImportPayload& p) {
        const auto captured = capture_account_authority(db()).value();
        return import_ombrel_legacy_payload(db(), p, captured, clock_);
    }
    // Adds up the seven tables the import fills. If the import comes to write another table, add
    // it here, or rows left behind in it go unnoticed.
    std::int64_t imported_rows() {
        return count("SELECT (SELECT COUNT(*) FROM ombrel_devices) + (SELECT COUNT(*) FROM ombrel_sync_domains) + "
                     "(SELECT COUNT(*) FROM ombrel_orvel_node_nodes) + (SELECT COUNT(*) FROM ombrel_orvel_node_edges) "
                     "+ (SELECT COUNT(*) FROM ombrel_orvel_node_events) + (SELECT COUNT(*) FROM "
                     "ombrel_orvel_node_summary) + (SELECT COUNT(*) FROM ombrel_sync_state)");
    }
};

TEST_F(LegacyImport, WritesTheAccountsRowsRedacted) {
    ASSERT_TRUE(import(payload()));
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.sync_mode, "two_way");
    // This is the payload's own conversationCount, not the number of its messages, which is 2.
    EXPECT_EQ(state.synced_conversation_count, 4);
    EXPECT_EQ(state.last_sync_at, "2026-03-01T08:00:00Z");
    // The payload says "paired"; the state that is read back does not repeat that word.
    EXPECT_EQ(state.pairing_status, "sync_recent");
    ASSERT_EQ(state.paired_devices.size(), 1u);
    EXPECT_EQ(state.paired_devices[0].metadata, (nlohmann::json{{"apiKey", "[redacted]"}, {"model", "p8"}}));
    ASSERT_EQ(state.domains.size(), 1u);
    EXPECT_EQ(state.domains[0].label, "Memory (phone)");

    const auto& memory = state.orvel_node_memory;
    // Redacted line by line: the second line mentions a system prompt and is replaced, and the
    // first survives.
    EXPECT_EQ(memory.summary_md, "Knows things\n[redacted]");
    EXPECT_EQ(memory.nodes[0].id, "node-hello-world");
    // The id is built from the slugs of both ends. The payload names no relation, so "related"
    // fills the middle.
    EXPECT_EQ(memory.edges[0].id, "edge-team-lead-related-repo");
    std::vector<std::string> ids;
    for (const auto& event : memory.events) ids.push_back(event.id);
    // The fresh ids are not known beforehand, so sorting gives a fixed order: "ombrel-event-"
    // comes before "ombrel-message-", and that before "ombrel-receipt-". Two events, two messages
    // and two receipts make six.
    std::ranges::sort(ids);
    // Two blank node-event ids get fresh ids; empty receipt slugs take the index form.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(std::vector(ids.begin() + 2, ids.end()),
              (std::vector<std::string>{"ombrel-message-1", "ombrel-message-m1", "ombrel-receipt-0",
                                        "ombrel-receipt-1"}));
    EXPECT_TRUE(ids[0].starts_with("ombrel-event-") && ids[1].starts_with("ombrel-event-"));
    // The ids "   " and "" are both blank, and each must get an id of its own.
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(LegacyImport, NeverRevivesARevokedDevice) {
    // Account and device id are those the import will use, so the payload's "paired" meets this
    // very row.
    ASSERT_TRUE(upsert_ombrel_device(db(), {"account.42", "device.phone.one", "Phone", "android", std::nullopt,
                                            "revoked"}));
    ASSERT_TRUE(import(payload()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_devices WHERE status = 'revoked'"), 1);
    // The revoked device is the only one, and it must not count as paired even though an import
    // has just run.
    EXPECT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "ready_to_pair");
}

TEST_F(LegacyImport, RefusalsAndFailuresLeaveNoRow) {
    const auto before = imported_rows();
    const auto p = payload();

    // Captured for another account than the one signed in.
    auto other = capture_account_authority(db()).value();
    // Only the captured copy is altered; the database stays signed in as before. "account.43" is
    // well formed but another account. "account.043" is another account too, yet its form is what
    // gets reported, so the form is checked first.
    other.authority->active_account_ref = "account.43";
    EXPECT_EQ(import_ombrel_legacy_payload(db(), p, other, clock_).error(),
              "account_authority_denied: request belongs to another account");
    other.authority->active_account_ref = "account.043";
    EXPECT_EQ(import_ombrel_legacy_payload(db(), p, other, clock_).error(),
              "account authority reference is not canonical");

    // The authority changes after the payload was applied, before the re-check.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER authority_moves AFTER INSERT ON ombrel_sync_state BEGIN UPDATE "
                             "ombrel_account_authority SET authority_revision = authority_revision + 1; END"));
    // The trigger fires inside the import's own transaction, so undoing the import also undoes the
    // new revision number, and the next cases run under the old authority.
    EXPECT_EQ(import(p).error(), "account_authority_changed: retry under the current account");
    ASSERT_TRUE(db().execute("DROP TRIGGER authority_moves"));

    // A write that fails midway.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER boom BEFORE INSERT ON ombrel_orvel_node_events BEGIN SELECT "
                             "RAISE(ABORT, 'boom'); END"));
    // RAISE(ABORT) undoes only the statement that failed. Rows written earlier in the transaction
    // go away only if the import rolls back.
    EXPECT_EQ(import(p).error(), "boom");
    ASSERT_TRUE(db().execute("DROP TRIGGER boom"));

    // COMMIT refused.
    sqlite3_commit_hook(db().handle(), [](void*) { return 1; }, nullptr);
    // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback, so this
    // failure comes after all the writes.
    const auto vetoed = import(p);
    // Removed before the ASSERT below, which would leave the test with the hook still in place.
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    ASSERT_FALSE(vetoed);
    EXPECT_TRUE(vetoed.error().starts_with("Unable to commit Ombrel legacy import: ")) << vetoed.error();
    // One count serves all the failures above, since a row left by an earlier one would still be
    // there.
    EXPECT_EQ(imported_rows(), before);

    // Signed out: the sign-in text, and no transaction is opened.
    workspace_.sign_out();
    // The hook is a tripwire: an import that wrote and tried to commit would report the commit
    // error instead of the sign-in text.
    sqlite3_commit_hook(db().handle(), [](void*) { return 1; }, nullptr);
    EXPECT_EQ(import_ombrel_legacy_payload_locked(db(), p, clock_).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(import(p).error(), kAccountAuthoritySignInRequired);
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    EXPECT_EQ(imported_rows(), before);
}

TEST_F(LegacyImport, WaitsForAnotherWriterInsteadOfFailingBusy) {
    // A deferred import would read first, then find its snapshot stale when the
    // other writer commits, and fail at once with "database is locked".
    auto other = open_workspace_db(workspace_.root()).value();
    // BEGIN IMMEDIATE takes the write lock at once, so the importer meets a writer that has not
    // committed yet.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE; INSERT INTO ombrel_sync_cursors (owner_account_ref, domain_id, "
                              "updated_at) VALUES ('account.42', 'memory', '2026-03-01T08:00:00Z')"));
    Status imported;
    std::thread importer([&] {
        auto connection = open_workspace_db(workspace_.root()).value();
        const auto captured = capture_account_authority(connection).value();
        imported = import_ombrel_legacy_payload(connection, payload(), captured, clock_);
    });
    // Gives the importer time to run into the lock. If it starts later than that, the test still
    // passes but the wait is not exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(other.execute("COMMIT"));
    importer.join();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
}

TEST_F(LegacyImport, LockedEntryWaitsForTheTransitionLock) {
    auto locked = lock_account_authority_transition();
    ASSERT_TRUE(locked);
    // Held in an optional so that reset() can release the lock in the middle of the test.
    std::optional<AccountAuthorityTransitionGuard> guard(std::move(*locked));
    // Atomic because it is read while the importer may still be running; imported is read only
    // after join().
    std::atomic<bool> finished = false;
    Status imported;
    std::thread importer([&] {
        auto connection = open_workspace_db(workspace_.root()).value();
        imported = import_ombrel_legacy_payload_locked(connection, payload(), clock_);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A slow thread start cannot fail this check: an importer that has not begun is not finished
    // either.
    EXPECT_FALSE(finished);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 0);
    guard.reset();
    importer.join();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
}

using LegacyImportDeathTest = LegacyImport;

// googletest runs suites whose names end in DeathTest ahead of the others. The child exits with 0
// only for the exact poison error; a successful import or another error gives 1.
TEST_F(LegacyImportDeathTest, APoisonedTransitionLockIsRefused) {
    // In a child process: the poison must not leak into the other tests.
    EXPECT_EXIT(
        {
            try {
                // The throw below destroys the guard during unwinding, and that is what poisons
                // the lock. An ordinary release, as in the test above, leaves it usable.
                auto guard = lock_account_authority_transition().value();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            const auto imported = import_ombrel_legacy_payload_locked(db(), payload(), clock_);
            std::exit(!imported && imported.error() == "account authority transition lock is poisoned" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel
