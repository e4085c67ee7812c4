/*
 * Runs phone payloads through the legacy import and checks the rows it leaves: normalised ids,
 * redacted secrets, counters, pairing status and device state. An import captures the account
 * authority, applies the payload in one transaction, checks the authority again and commits, so a
 * refusal or failure has to leave the tables as they were. Two tests use a second thread with its
 * own connection to show that the import waits for another writer and for the transition lock. The
 * last runs in a child process because it poisons that lock.
 */
#include "ombrel/ledger/legacy_sync_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/sync/ombrel_devices.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

// Imports go through a freshly captured authority, so a test that needs a stale or foreign one
// builds it by hand. Times come from the fixture's clock, which makes the expected timestamps
// exact.
class LegacyImport : public testing::ContinuityLedgerWorkspace {
protected:
    // The odd values each drive a rule: a secret metadata key, a summary line to redact, a node
    // and an edge without ids, blank event ids, a message with no id, and receipt ids made only of
    // punctuation.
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
        // An ASSERT cannot be used in a function that returns a value, so a parse failure is
        // recorded here and the caller goes on with an empty payload.
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(OmbrelSyncImportPayload{});
    }
    Status import(const OmbrelSyncImportPayload& p) {
        const auto captured = capture_account_authority(db()).value();
        return import_ombrel_legacy_payload(db(), p, captured, clock_);
    }
    // Adds up the rows of seven tables, to be compared before and after an import that must fail.
    // Cursors and imported agents are not part of the sum.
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
    // The payload's own count of 4 wins over the two messages it carries.
    EXPECT_EQ(state.synced_conversation_count, 4);
    EXPECT_EQ(state.last_sync_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(state.pairing_status, "sync_recent");
    ASSERT_EQ(state.paired_devices.size(), 1u);
    EXPECT_EQ(state.paired_devices[0].metadata, (nlohmann::json{{"apiKey", "[redacted]"}, {"model", "p8"}}));
    ASSERT_EQ(state.domains.size(), 1u);
    EXPECT_EQ(state.domains[0].label, "Memory (phone)");

    const auto& memory = state.orvel_node_memory;
    // Redaction works line by line: the line holding the prompt is replaced whole and the one
    // before it is kept.
    EXPECT_EQ(memory.summary_md, "Knows things\n[redacted]");
    EXPECT_EQ(memory.nodes[0].id, "node-hello-world");
    EXPECT_EQ(memory.edges[0].id, "edge-team-lead-related-repo");
    std::vector<std::string> ids;
    for (const auto& event : memory.events) ids.push_back(event.id);
    // Sorting makes the random ids testable: "ombrel-event-" sorts before "ombrel-message-" and
    // "ombrel-receipt-", so the two generated ids land at positions 0 and 1. The six events are
    // two from the node memory, two messages and two receipts.
    std::ranges::sort(ids);
    // Two blank node-event ids get fresh ids; empty receipt slugs take the index form.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(std::vector(ids.begin() + 2, ids.end()),
              (std::vector<std::string>{"ombrel-message-1", "ombrel-message-m1", "ombrel-receipt-0",
                                        "ombrel-receipt-1"}));
    EXPECT_TRUE(ids[0].starts_with("ombrel-event-") && ids[1].starts_with("ombrel-event-"));
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(LegacyImport, NeverRevivesARevokedDevice) {
    // The older phone authenticates with the hashes in its device row; its own
    // upload must neither bring a revoked row back nor drop them.
    ASSERT_TRUE(upsert_ombrel_device(db(), {"account.42", "device.phone.one", "Phone", "android", std::nullopt,
                                            "revoked", "2025-12-01T00:00:00Z", "2025-12-02T00:00:00Z",
                                            {{"tokenHash", "t-hash"}, {"nonceHash", "n-hash"}, {"old", 1}}}));
    ASSERT_TRUE(import(payload()));
    // The status and pairing time stay as stored while the last-seen time moves to the import's
    // clock. Metadata is taken from the payload, with only the two hashes carried over: the stored
    // "old" member disappears.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status || ' ' || paired_at || ' ' || last_seen_at || ' ' || "
                                             "metadata_json FROM ombrel_devices")
                  .value(),
              R"(revoked 2025-12-01T00:00:00Z 2026-03-01T08:00:00Z {"apiKey":"[redacted]","model":"p8",)"
              R"("nonceHash":"n-hash","tokenHash":"t-hash"})");
    // Stored as recent (the payload names a device); shown from the devices the account still trusts.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT pairing_status FROM ombrel_sync_state").value(), "sync_recent");
    EXPECT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "ready_to_pair");
}

TEST_F(LegacyImport, RefusalsAndFailuresLeaveNoRow) {
    // Taken before the first attempt and compared after the failures. Each trigger or hook is
    // removed before the next step, so that one failure cannot be mistaken for another.
    const auto before = imported_rows();
    const auto p = payload();

    // Captured for another account than the one signed in.
    auto other = capture_account_authority(db()).value();
    other.authority->active_account_ref = "account.43";
    EXPECT_EQ(import_ombrel_legacy_payload(db(), p, other, clock_).error(),
              "account_authority_denied: request belongs to another account");
    // The leading zero makes the reference malformed. It also differs from the signed-in account,
    // so the error text shows that the form is checked before the accounts are compared.
    other.authority->active_account_ref = "account.043";
    EXPECT_EQ(import_ombrel_legacy_payload(db(), p, other, clock_).error(),
              "account authority reference is not canonical");

    // The authority changes after the payload was applied, before the re-check.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER authority_moves AFTER INSERT ON ombrel_sync_state BEGIN UPDATE "
                             "ombrel_account_authority SET authority_revision = authority_revision + 1; END"));
    // The trigger fires on the insert of the state row, inside the import's own transaction, and
    // raises the revision past the captured one. Rolling back the import also undoes that raise,
    // since both belong to the same transaction.
    EXPECT_EQ(import(p).error(), "account_authority_changed: retry under the current account");
    ASSERT_TRUE(db().execute("DROP TRIGGER authority_moves"));

    // A write that fails midway.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER boom BEFORE INSERT ON ombrel_orvel_node_events BEGIN SELECT "
                             "RAISE(ABORT, 'boom'); END"));
    // The trigger's own text comes back unchanged as the import's error.
    EXPECT_EQ(import(p).error(), "boom");
    ASSERT_TRUE(db().execute("DROP TRIGGER boom"));

    // COMMIT refused.
    sqlite3_commit_hook(db().handle(), [](void*) { return 1; }, nullptr);
    // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback, so
    // everything up to that point has succeeded and only the last step fails.
    const auto vetoed = import(p);
    // The hook is cleared before any assertion can leave the test early, and before later
    // statements on this connection need to commit.
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    ASSERT_FALSE(vetoed);
    EXPECT_TRUE(vetoed.error().starts_with("Unable to commit Ombrel legacy import: ")) << vetoed.error();
    EXPECT_EQ(imported_rows(), before);

    // Signed out: the sign-in text, and no transaction is opened.
    workspace_.sign_out();
    // With the hook back in place, an import that got as far as committing a write would report
    // the commit error. Getting the sign-in text instead shows that it stopped earlier.
    sqlite3_commit_hook(db().handle(), [](void*) { return 1; }, nullptr);
    EXPECT_EQ(import_ombrel_legacy_payload_locked(db(), p, clock_).error(), kAccountAuthoritySignInRequired);
    // The helper takes the value of the captured authority without checking it, so capturing must
    // succeed even when nobody is signed in. The refusal comes from the import.
    EXPECT_EQ(import(p).error(), kAccountAuthoritySignInRequired);
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    EXPECT_EQ(imported_rows(), before);
}

TEST_F(LegacyImport, WaitsForAnotherWriterInsteadOfFailingBusy) {
    // A deferred import would read first, then find its snapshot stale when the
    // other writer commits, and fail at once with "database is locked".
    auto other = open_workspace_db(workspace_.root()).value();
    // BEGIN IMMEDIATE takes the write lock at once, and the inserted row makes the later COMMIT a
    // real change to the database.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE; INSERT INTO ombrel_sync_cursors (owner_account_ref, domain_id, "
                              "updated_at) VALUES ('account.42', 'memory', '2026-03-01T08:00:00Z')"));
    Status imported;
    // The importer needs its own connection because SQLite locks are held per connection. The
    // result is a plain variable, which is sound only because this thread reads it after the join.
    std::thread importer([&] {
        auto connection = open_workspace_db(workspace_.root()).value();
        const auto captured = capture_account_authority(connection).value();
        imported = import_ombrel_legacy_payload(connection, payload(), captured, clock_);
    });
    // Gives the importer time to run into the held write lock before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The commit has to come before the join, or this thread would wait for an importer that is
    // itself waiting for this thread's lock.
    ASSERT_TRUE(other.execute("COMMIT"));
    importer.join();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
}

TEST_F(LegacyImport, LockedEntryWaitsForTheTransitionLock) {
    auto locked = lock_account_authority_transition();
    ASSERT_TRUE(locked);
    // Moving the guard into an optional lets the test release the lock at a chosen point with
    // reset() instead of at the end of the scope.
    std::optional<AccountAuthorityTransitionGuard> guard(std::move(*locked));
    // Atomic because this thread reads it while the importer may be writing it; the status beside
    // it is read only after the join.
    std::atomic<bool> finished = false;
    Status imported;
    std::thread importer([&] {
        auto connection = open_workspace_db(workspace_.root()).value();
        imported = import_ombrel_legacy_payload_locked(connection, payload(), clock_);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished);
    // No state row may be visible while the lock is held, which shows that the import has not
    // committed its work and then waited.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 0);
    // Must happen before the join: the importer cannot finish while the guard is alive.
    guard.reset();
    importer.join();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
}

class LegacyImportRules : public LegacyImport {
protected:
    // Text that is not JSON throws from the parser, while JSON that does not fit the payload type
    // comes back as a failed status.
    Status import_text(std::string_view text) {
        const auto parsed = OmbrelSyncImportPayload_deserialize(nlohmann::json::parse(text));
        if (!parsed) return fail(parsed.error());
        return import(*parsed);
    }
    // Flattens a query to one string with "|" between rows. The inner query must name its single
    // column "row". group_concat gives NULL when there are no rows, which COALESCE turns into
    // empty text so that value() still has a string to return.
    std::string rows(std::string_view sql) {
        return db().query_scalar<std::string>(fmt::format("SELECT COALESCE(group_concat(row, '|'), '') FROM ({})", sql))
            .value();
    }
};

TEST_F(LegacyImportRules, AnEmptyPayloadStillSavesTheState) {
    ASSERT_TRUE(import_text("{}"));
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.sync_mode, "pull_only");
    EXPECT_EQ(state.status, "Ombrel sync payload imported through the native ORVEL OS pairing service.");
    EXPECT_EQ(state.last_sync_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(state.updated_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(state.pairing_status, "ready_to_pair");

    struct Case {
        const char* payload;
        const char* pairing;
    };
    // The cases run in order on one database, so each starts from what the one before left. A
    // failure word wins over a stored device, and a named device wins over "pairing". The fourth
    // case is the same empty payload that gave "ready_to_pair" at the start of the test, but now a
    // device row exists.
    const Case cases[] = {
        {R"({"pairingStatus":"Pairing Failed"})", "sync_error"},
        {R"({"pairingStatus":"PAIRING"})", "pairing"},
        {R"({"pairingStatus":"pairing","device":{"label":"Pixel 8","status":"revoked"}})", "sync_recent"},
        // The device is stored now.
        {R"({})", "sync_recent"},
        {R"({"pairingStatus":"error"})", "sync_error"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(import_text(c.payload)) << c.payload;
        // Reads the column itself, because read_ombrel_sync_state works out the status it shows
        // from the account's devices.
        EXPECT_EQ(db().query_scalar<std::string>("SELECT pairing_status FROM ombrel_sync_state").value(), c.pairing)
            << c.payload;
    }
    // A stored sync mode is not kept.
    ASSERT_TRUE(import_text(R"({"syncMode":" two_way "})"));
    // The spaces around the mode are trimmed before it is stored.
    EXPECT_EQ(read_ombrel_sync_state(db()).value().sync_mode, "two_way");
    ASSERT_TRUE(import_text("{}"));
    EXPECT_EQ(read_ombrel_sync_state(db()).value().sync_mode, "pull_only");
    // A reported "revoked" is the phone's word, not the account's: the device is stored as recent.
    EXPECT_EQ(rows("SELECT id || ' ' || status AS row FROM ombrel_devices"), "device-pixel-8 sync_recent");
}

TEST_F(LegacyImportRules, IdsSlugsDefaultsAndCountersThatNeverDecrease) {
    // Sets the marks that the next payload must not lower: ten conversations, and three receipts
    // even though each one is empty.
    ASSERT_TRUE(import_text(R"({"conversationCount":10,"receipts":[{},{},{}]})"));
    ASSERT_TRUE(import_text(R"json({
        "conversationCount": 3, "messages": [{"id": "m1"}, {"id": "m2"}],
        "device": {"label": "!!!"},
        "cursors": [{"domainId": "Agents & Memory", "cursor": "  ", "itemCount": -5, "metadata": {"token": "x"}},
                    {"domainId": "messages", "cursor": " c-1 ", "itemCount": 4}],
        "agents": [{"name": " Nova Scout ", "receipts": [{"password": "p"}, 2]},
                   {"name": "???", "runtimeState": {"apiKey": "k"}, "contextMd": "ok\nbearer abc"},
                   {"id": " Kept Id ", "name": "x", "slug": "!!", "sourceDeviceId": "device.phone.one"}],
        "projects": [{"name": "Alpha"}, {"id": "P 2", "title": "Beta", "updatedAt": "2026-01-01T00:00:00Z"}, {}]
    })json"));
    const auto state = read_ombrel_sync_state(db()).value();
    // The second payload reports 3, which is below the stored 10, so 10 stays.
    EXPECT_EQ(state.synced_conversation_count, 10);
    EXPECT_EQ(state.synced_receipt_count, 3);  // the agents' two do not pass the stored three

    const auto device = db().query_scalar<std::string>("SELECT id FROM ombrel_devices").value();
    // The label slugs to nothing, so the id is the seven characters of "device-" and a generated
    // part of 32.
    EXPECT_TRUE(device.starts_with("device-") && device.size() == 7 + 32) << device;
    // quote() tells a NULL cursor from an empty string: the blank cursor is stored as NULL and "
    // c-1 " is trimmed. The domain id is slugged, and the item count of -5 becomes 0.
    EXPECT_EQ(rows("SELECT domain_id || ' ' || quote(cursor) || ' ' || item_count || ' ' || metadata_json AS row FROM "
                   "ombrel_sync_cursors ORDER BY domain_id"),
              R"(agents-memory NULL 0 {"token":"[redacted]"}|messages 'c-1' 4 {})");
    const auto agents = db().query_all(
        "SELECT id, slug, name, runtime, role, runtime_json, context_md, receipts_json, quote(source_device_id) FROM "
        "ombrel_imported_agents ORDER BY name",
        [](const db::Statement& r) {
            std::vector<std::string> row;
            for (int i = 0; i < 9; ++i) row.push_back(r.column_text(i));
            return row;
        });
    ASSERT_EQ(agents.value().size(), 3u);
    const auto& punctuation = agents.value()[0];
    EXPECT_TRUE(punctuation[0].starts_with("ombrel-agent-") && punctuation[0].size() == 13 + 32) << punctuation[0];
    // Neither a slug nor the name yields usable text here, so the generated id serves as the slug
    // too.
    EXPECT_EQ(punctuation[1], punctuation[0]);
    EXPECT_EQ(punctuation[5], R"({"apiKey":"[redacted]"})");
    EXPECT_EQ(punctuation[6], "ok\n[redacted]");
    EXPECT_EQ(agents.value()[1],
              (std::vector<std::string>{"ombrel-agent-nova-scout", "nova-scout", "Nova Scout", "Ombrel",
                                        "mobile_import", "{}", "", R"([{"password":"[redacted]"},2])", "NULL"}));
    // A given id is only trimmed, keeping its capitals and space. The slug "!!" reduces to
    // nothing, so the name "x" supplies it.
    EXPECT_EQ(agents.value()[2][0], "Kept Id");
    EXPECT_EQ(agents.value()[2][1], "x");
    EXPECT_EQ(agents.value()[2][8], "'device.phone.one'");
    // The empty third project is named after its position, counted from one. That default id then
    // gets the usual prefix, hence "ombrel-project-ombrel-project-3". "P 2" slugs to "p-2" and
    // keeps its own update time, while the others take the import time.
    EXPECT_EQ(rows("SELECT id || ' ' || label || ' ' || kind || ' ' || updated_at AS row FROM ombrel_orvel_node_nodes "
                   "ORDER BY id"),
              "ombrel-project-alpha Alpha project 2026-03-01T08:00:00Z|ombrel-project-ombrel-project-3 Ombrel project 3 "
              "project 2026-03-01T08:00:00Z|ombrel-project-p-2 Beta project 2026-01-01T00:00:00Z");

    // Twelve messages and no count: the count follows the messages; the receipts
    // of the agents and the payload add up.
    auto twelve = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"id", fmt::format("m{}", i)}});
    ASSERT_TRUE(import_text(nlohmann::json{{"messages", twelve},
                                           {"receipts", {1, 2}},
                                           {"agents", {{{"name", "Nova Scout"}, {"receipts", {1, 2}}}}}}
                                .dump()));
    const auto after = read_ombrel_sync_state(db()).value();
    // Both new figures pass the stored ones: 12 messages against 10, and 2 + 2 = 4 receipts
    // against 3.
    EXPECT_EQ(after.synced_conversation_count, 12);
    EXPECT_EQ(after.synced_receipt_count, 4);
}

TEST_F(LegacyImportRules, TheSamePayloadTwiceKeepsItsRowsAndAFailingAgentLeavesNoDevice) {
    const auto payload = R"({"device":{"id":"device.phone.one"},"agents":[{"id":"agent.one","name":"One"},
        {"name":"!!"}],"orvelNodeMemory":{"events":[{"id":"e1"}]}})";
    ASSERT_TRUE(import_text(payload));
    const auto counted = [this] {
        return rows("SELECT (SELECT COUNT(*) FROM ombrel_devices) || ' ' || (SELECT COUNT(*) FROM "
                    "ombrel_imported_agents) || ' ' || (SELECT COUNT(*) FROM ombrel_orvel_node_events) AS row");
    };
    EXPECT_EQ(counted(), "1 2 1");
    // Moves the clock so that the second import can be told from the first by its last-seen time.
    clock_.advance(std::chrono::minutes(1));
    ASSERT_TRUE(import_text(payload));
    // Only the agent whose name slugs to nothing gets a second row.
    EXPECT_EQ(counted(), "1 3 1");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT last_seen_at FROM ombrel_devices").value(), "2026-03-01T08:01:00Z");

    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER boom BEFORE INSERT ON ombrel_imported_agents BEGIN SELECT "
                             "RAISE(ABORT, 'boom'); END"));
    // The payload brings a new device along with an agent whose insert aborts. The device count
    // staying at 1 shows that both share one transaction.
    EXPECT_EQ(import_text(R"({"device":{"id":"device.phone.two"},"agents":[{"name":"Two"}]})").error(), "boom");
    EXPECT_EQ(counted(), "1 3 1");
}

using LegacyImportDeathTest = LegacyImport;

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process
// starts before the threads of the tests above exist.
TEST_F(LegacyImportDeathTest, APoisonedTransitionLockIsRefused) {
    // In a child process: the poison must not leak into the other tests.
    EXPECT_EXIT(
        {
            try {
                auto guard = lock_account_authority_transition().value();
                // The exception leaves the scope while the guard is alive, so the guard is
                // destroyed during unwinding, and that is what poisons the lock. The child then
                // exits with 0 only if the import is refused with the exact text.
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
