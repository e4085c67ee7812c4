/*
 * Runs the memory bridge both ways between a real memory store and the ledger. On the way out,
 * records written through the fixture become signed, chained events in the desktop's own stream;
 * on the way in, phone envelopes are checked and stored as records. The batched export is compared
 * with one_pass_texts, which works out the same events in a single walk and must be asked before
 * the export, while they are still missing from the ledger. Other cases cover the lock and the
 * database between batches, failures halfway and repeated pushes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "account/account_authority.h"
#include "core/database.h"
#include "memory/memory_continuity_commands.h"
#include "memory/session/captured_memory_services.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_row_readers.h"
#include "fixtures/wait_until.h"
#include "memory_continuity_bridge_fixture.h"
#include "ombrel/bridges/memory_continuity_export.h"
#include "ombrel/bridges/memory_continuity_import.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_ledger_rows.h"

namespace orvel {
namespace {

class MemoryContinuityBridge : public testing::MemoryContinuityBridgeWorkspace {
protected:
    // The bridge is a parameter so that a case can pass null. No batch size is given here, so the
    // export runs with its default; cases about batches call the function directly with 2.
    Result<std::int64_t> materialise(MemoryCommandState* bridge) {
        return materialize_memory_continuity_events(db(), bridge, keys(), authority(), clock_);
    }
    AccountAuthority authority() { return require_account_authority(db()).value(); }

    // Reads the ids first and then opens each envelope with the data keys. The LIKE pattern takes
    // in the desktop's stream and leaves out the phone's, whose id starts with stream.phone.
    // Ordering by sequence alone is enough because the cases here fill just one stream with that
    // prefix.
    std::vector<ContinuityEventEnvelope> memory_stream() {
        const auto ids = db().query_all(
                                 "SELECT event_id FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                                 "'stream.memory.%' ORDER BY stream_sequence",
                                 [](const db::Statement& row) { return row.column_text(0); })
                             .value();
        std::vector<ContinuityEventEnvelope> events;
        for (const auto& id : ids)
            events.push_back(read_continuity_ledger_envelope(db(), data_keys_, id).value().value());
        return events;
    }

    // The full JSON text is compared, so a difference in a signature, hash or timestamp fails a
    // case as surely as a missing event.
    std::vector<std::string> memory_stream_texts() {
        std::vector<std::string> texts;
        for (const auto& event : memory_stream()) texts.push_back(ContinuityEventEnvelope_to_json_string(event).value());
        return texts;
    }

    // What one pass over every stored event appended, before the export went in
    // batches from a mark, to the stream as it is now: this desktop's events the
    // ledger lacks, in the store's order, each signed at the next sequence and
    // chained to the one before.
    std::vector<std::string> one_pass_texts() {
        const auto stream_id = derive_memory_continuity_stream_id("account.42", desk_.device_id).value();
        const auto key = with_installation_signing_key(desk_, signing_keys_).value();
        std::vector<std::string> texts;
        // The head is read once and then carried forward in memory, as nothing is appended to the
        // ledger here. With five events held, three pending ones are signed at 6, 7 and 8; on an
        // empty stream the first gets 1 and no previous hash.
        auto head = read_continuity_stream_head(db(), "account.42", stream_id).value();
        const auto walked = with_captured_memory_account(*memory_, "account.42", [&](ActiveMemorySession& session)
                                                                                     -> Status {
            for (const auto& event : TRY(read_memory_continuity_event_json(session.store))) {
                // Both skips come before the signing, so neither another device's event nor one
                // already held uses up a sequence number.
                if (event.source_device_id != desk_.device_id) continue;
                if (TRY(read_continuity_event_content_hash(db(), event.event_id))) continue;
                const MemoryContinuitySigningContext context{"account.42",    stream_id,       head.sequence + 1,
                                                             desk_.runtime_id, event.entity_id, event.event_id,
                                                             head.content_hash};
                const auto envelope = memory_continuity_envelope_to_continuity_event(
                    TRY(sign_stored_memory_continuity_event(session.store, event.event_id, context, "account.42",
                                                            desk_.public_key.key_id, key.seed())));
                texts.push_back(TRY(ContinuityEventEnvelope_to_json_string(envelope)));
                // The next event chains to the hash just made. Without this step every event would
                // be signed at the same position with the same previous hash.
                head = {envelope.stream_sequence, envelope.integrity.content_hash};
            }
            return {};
        });
        EXPECT_TRUE(walked) << walked.error();
        return texts;
    }

    // A phone's record as the push delivers it, to be changed by each case.
    ContinuityEventEnvelope phone_record(const std::string& memory_id, std::int64_t revision = 1) {
        // The defaults agree with each other: entity_id matches memoryId, and the provenance names
        // the same device as the origin. A case that changes one side therefore breaks exactly
        // that agreement. The event id is built from the memory id and revision, so calling this
        // twice with the same arguments gives the same event, as a repeated push would.
        ContinuityEventEnvelope envelope;
        envelope.event_id = "event.phone.memory." + memory_id + "." + std::to_string(revision);
        envelope.stream_id = "stream.phone.memory";
        envelope.stream_sequence = revision;
        envelope.hlc = {"2026-02-01T10:00:00Z", 0, "device.phone"};
        envelope.occurred_at = "2026-02-01T10:00:00Z";
        envelope.entity_id = memory_id;
        envelope.revision = revision;
        envelope.origin = {"account.42", "ombrel", "device.phone", "runtime.phone"};
        envelope.correlation_id = memory_id;
        envelope.causation_id = envelope.event_id;
        envelope.payload = {"memory",
                            "memory.upserted",
                            memory_id,
                            {{"memoryId", memory_id},
                             {"kind", "context"},
                             {"canonicalKind", "fact"},
                             {"title", "Prefers tea"},
                             {"markdown", "Tea, not coffee."},
                             {"data", {{"note", "morning"}}},
                             {"tags", {"drinks"}},
                             {"links", nlohmann::json::array()},
                             {"provenance",
                              {{"sourceKind", "ombrel_phone"},
                               {"sourceId", "account.42"},
                               {"originAgentId", "quarn"},
                               {"originDeviceId", "device.phone"},
                               {"capturedAt", "2026-02-01T10:00:00Z"},
                               {"evidenceRefs", nlohmann::json::array()}}},
                             {"confidence", 0.75},
                             {"assertionState", "active"},
                             {"createdAt", "2026-02-01T10:00:00Z"},
                             {"updatedAt", "2026-02-01T10:00:00Z"}}};
        return envelope;
    }

    // Returns the import's Status untouched, so cases can compare its error text. The shorter
    // overload below passes the fixture's own memory state.
    Status import(std::vector<ContinuityEventEnvelope> envelopes, MemoryCommandState* bridge) {
        return import_memory_continuity_events(db(), bridge, envelopes, authority());
    }
    Status import(std::vector<ContinuityEventEnvelope> envelopes) {
        return import(std::move(envelopes), memory_.get());
    }

    // Nothing found and a failed lookup both come back as nullopt, but a failed lookup also fails
    // the test. It needs a signed-in session, so it cannot be used after sign_out_memory.
    std::optional<MemoryRecord> stored(const std::string& memory_id) {
        auto found = with_captured_memory_account(*memory_, "account.42", [&](ActiveMemorySession& session) {
            return read_memory_record_by_id(session.store, memory_id);
        });
        EXPECT_TRUE(found) << found.error();
        return found ? *found : std::nullopt;
    }
};

TEST_F(MemoryContinuityBridge, WithoutBridgeOrSessionNothingMovesButAnImportIsRefusedWithoutASession) {
    // A record is pending from the start, so the zeros below come from the absent bridge or
    // session and not from an empty store.
    write_record("Water the plants");
    EXPECT_EQ(materialise(nullptr).value(), 0);
    // A null bridge lets the import succeed without storing anything, while a bridge that is
    // present but signed out refuses it. The export treats both alike and reports 0.
    ASSERT_TRUE(import({phone_record("memory.phone.one")}, nullptr));
    EXPECT_FALSE(stored("memory.phone.one"));

    ASSERT_TRUE(sign_out_memory());
    EXPECT_EQ(materialise(memory_.get()).value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
    EXPECT_EQ(import({phone_record("memory.phone.one")}).error(),
              "memory authorization denied: no active authenticated Vaskerune account");
}

TEST_F(MemoryContinuityBridge, ASecondInstallSucceedsAndKeepsTheFirst) {
    // A second state with its own directory and database, so that the two pointers compared at the
    // end are really different.
    auto other = create_memory_command_state(
        workspace_.root() / "other", workspace_.root() / "other.db", desk_.device_id, desk_.runtime_id,
        [this] { return transition_.lock(); }, [](std::string_view) -> Status { return {}; });
    ASSERT_TRUE(other);
    ASSERT_TRUE(install_memory_continuity_bridge(memory_));
    // The second install reports success although it changes nothing; the pointer check below is
    // what shows the first was kept.
    EXPECT_TRUE(install_memory_continuity_bridge(*other));
    EXPECT_EQ(installed_memory_continuity_bridge(), memory_);
}

TEST_F(MemoryContinuityBridge, AppendsChainedEventsOnceAndSkipsOtherDevicesWithoutASequence) {
    write_record("First");
    // A record of another device of the account: pending in the store, not this desktop's to send.
    ASSERT_TRUE(reopen_memory_as("device.other"));
    write_record("Elsewhere");
    ASSERT_TRUE(reopen_memory_as(desk_.device_id));
    write_record("Second");

    // Three records are stored and two are exported. The one written elsewhere lies between them,
    // yet the sequences run 1, 2 without a gap.
    ASSERT_EQ(materialise(memory_.get()).value(), 2);
    const auto events = memory_stream();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].stream_id, derive_memory_continuity_stream_id("account.42", desk_.device_id).value());
    EXPECT_EQ(events[0].stream_sequence, 1);
    EXPECT_FALSE(events[0].integrity.previous_event_hash);
    EXPECT_EQ(events[1].stream_sequence, 2);
    EXPECT_EQ(events[1].integrity.previous_event_hash, events[0].integrity.content_hash);
    for (const auto& event : events) {
        EXPECT_EQ(event.payload.domain, "memory");
        EXPECT_EQ(event.origin.product, "orvel");
        // The hash is computed again from the event as read back from the ledger, so a change made
        // while storing it would show here.
        EXPECT_EQ(compute_continuity_event_content_hash(event).value(), event.integrity.content_hash);
    }
    EXPECT_EQ(events[0].payload.data["title"], "First");
    EXPECT_EQ(events[1].payload.data["title"], "Second");
    // Everything pending is held already: the rerun commits nothing new.
    EXPECT_EQ(materialise(memory_.get()).value(), 0);
    write_record("Third");
    ASSERT_EQ(materialise(memory_.get()).value(), 1);
    EXPECT_EQ(memory_stream().back().stream_sequence, 3);
}

// Batches of two, a second sync that looks only past its mark, and a ledger
// emptied behind the mark's back: each sync appends, byte for byte, what one
// pass over every stored event appended.
TEST_F(MemoryContinuityBridge, BatchesFromTheMarkAppendWhatOnePassAppended) {
    // The expected stream is put together before the export runs: what the ledger holds now,
    // followed by what one pass would add. Afterwards one_pass_texts would find those events held
    // and return nothing. The lambda returns the texts so that a later round can be compared with
    // an earlier one.
    const auto sync_matches_one_pass = [&](std::int64_t count) {
        auto expected = memory_stream_texts();
        const auto added = one_pass_texts();
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(materialize_memory_continuity_events(db(), memory_.get(), keys(), authority(), clock_, 2).value(),
                  count);
        EXPECT_EQ(memory_stream_texts(), expected);
        return expected;
    };
    for (const auto* title : {"One", "Two", "Three"}) write_record(title);
    // Places another device's event between the third and fourth of this desktop's, so a batch has
    // to step over it without losing its place.
    ASSERT_TRUE(reopen_memory_as("device.other"));
    write_record("Elsewhere");
    ASSERT_TRUE(reopen_memory_as(desk_.device_id));
    for (const auto* title : {"Four", "Five"}) write_record(title);
    // Five events at no more than two to a batch need at least three batches, so the chain has to
    // carry on across commits.
    sync_matches_one_pass(5);
    for (const auto* title : {"Six", "Seven", "Eight"}) write_record(title);
    const auto texts = sync_matches_one_pass(3);
    ASSERT_EQ(texts.size(), 8u);
    sync_matches_one_pass(0);

    // Only the ledger's own tables are emptied. The export mark stays where the last sync left it,
    // past all eight events, so an export that trusted the mark alone would find nothing to send.
    ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_ledger; DELETE FROM ombrel_continuity_entities; "
                             "DELETE FROM ombrel_continuity_conflicts;"));
    sync_matches_one_pass(8);
    // The rebuilt stream equals the first one byte for byte, so the same events got the same
    // positions, hashes and signatures again.
    EXPECT_EQ(memory_stream_texts(), texts);
}

// A sync of twelve pending records in batches of two through the doorbell
// pass: a command asked during the first batch takes the lock and writes when
// that batch ends, before the next, and the sync still appends what one pass
// over the records appends; the record the command wrote waits for the next.
TEST_F(MemoryContinuityBridge, ACommandAskedDuringASyncWritesBetweenItsBatchesAndTheSyncExportsEveryRecord) {
    for (int i = 0; i < 12; ++i) write_record("Record " + std::to_string(i));
    // Taken before the sync, so it holds the twelve records and not the one the command will
    // write.
    const auto expected = one_pass_texts();
    ASSERT_EQ(expected.size(), 12u);
    std::future<std::size_t> command;  // the memory events the export had committed when the command ran
    testing::FirstReadClock clock(clock_, [&] {
        // The async policy is needed: a deferred task would not start until get(), long after the
        // sync had ended.
        command = std::async(std::launch::async, [&] {
            // The guard is held until the lambda returns, so the count and the write belong to the
            // same gap between two batches. The count is taken first because it is the evidence of
            // where in the sync the command ran.
            auto guard = lock_account_authority_transition().value();
            const auto seen = memory_stream().size();
            write_record("Written during the sync");
            return seen;
        });
        // The command is asked during the first batch: it waits for the lock before that batch
        // goes on, however late its thread is given a processor.
        const auto waiting = [&] {
            // The second condition ends the wait if the command has already finished, since it
            // would then never show up as a waiter.
            return account_authority_lock_waiters() > 0 || command.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        EXPECT_TRUE(testing::wait_until(waiting));
    });
    reset_continuity_doorbell_slot_for_testing();
    ContinuityMaterialisers materialisers;
    // Passes the clock that starts the command and a batch size of 2, so twelve records take at
    // least six batches and leave gaps for the command to enter.
    materialisers.memory = [&](WorkspaceDatabase& connection, const AccountAuthority& authority) -> Status {
        TRY(materialize_memory_continuity_events(connection, memory_.get(), keys(), authority, clock, 2));
        return {};
    };
    install_continuity_materialisers(materialisers);

    // Comparing with a Result that holds false makes both an error and a true answer fail the
    // test.
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(false));
    // An invalid future would mean the clock was never read, and get() on it would be undefined
    // behaviour.
    ASSERT_TRUE(command.valid());
    // The first batch of a paused export is at most its size, two records, and
    // ends at the next record once the command waits.
    const auto seen = command.get();
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 2u);
    // Exactly the twelve texts computed beforehand: the command's record entered the store during
    // the sync but did not enter this sync's stream.
    EXPECT_EQ(memory_stream_texts(), expected);
    // One event is still to be sent, the command's own. The next sync takes it, which makes 13 and
    // leaves nothing over.
    EXPECT_EQ(one_pass_texts().size(), 1u);
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(false));
    EXPECT_EQ(memory_stream().size(), 13u);
    EXPECT_TRUE(one_pass_texts().empty());
    // The installed function refers to this test's clock and fixture by reference, so it is
    // replaced by an empty set before they go out of scope.
    install_continuity_materialisers({});
}

// Each batch enters the memory account, whose authorization asks the
// credential store: a writer that comes meanwhile finds the workspace's
// database free, where the batch's transaction kept it out for that round trip.
TEST_F(MemoryContinuityBridge, AWriterFindsTheDatabaseFreeWhileABatchIsAuthorized) {
    for (int i = 0; i < 5; ++i) write_record("Record " + std::to_string(i));
    std::vector<Status> writes;  // a writer's try during each authorization of the export
    bool exporting = false;
    // The replacement keeps the account check of the fixture's own callback, so the export still
    // passes authorization while each call also tries a write.
    memory_->authorize = [&](std::string_view account_ref) -> Status {
        if (exporting) {
            // The lambda is called on the spot so that a TRY inside it ends only the attempt. Its
            // error is then kept in writes instead of being returned as the outcome of the
            // authorization.
            writes.push_back([&]() -> Status {
                auto other = TRY(db::Connection::open(workspace_.root() / "system" / "orvel.db",
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
                // With no busy timeout SQLite reports a held lock at once. A longer one could hide
                // the conflict by waiting for the other transaction to end.
                TRY(other.execute("PRAGMA busy_timeout = 0"));
                // BEGIN IMMEDIATE asks for the write lock straight away, where a plain BEGIN would
                // take no lock until the first statement. The COMMIT then gives it back with
                // nothing changed.
                TRY(other.execute("BEGIN IMMEDIATE"));
                return other.execute("COMMIT");
            }());
        }
        if (account_ref != "account.42") return fail("memory authorization denied: active account changed");
        return {};
    };
    exporting = true;
    const auto appended = materialize_memory_continuity_events(db(), memory_.get(), keys(), authority(), clock_, 2);
    exporting = false;
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(*appended, 5);
    // Without this check an export that never asked for authorization would pass, as the loop
    // below would have nothing to look at.
    ASSERT_FALSE(writes.empty());
    for (const auto& write : writes) EXPECT_TRUE(write) << write.error();
}

TEST_F(MemoryContinuityBridge, AFailureMidRunKeepsNothingOfTheRun) {
    write_record("First");
    write_record("Second");
    // The trigger lets sequence 1 in and aborts the insert of sequence 2. ABORT undoes only the
    // statement that raised it, so an empty ledger afterwards shows that the export rolled back
    // the first event too.
    ASSERT_TRUE(
        db().execute("CREATE TRIGGER refuse_second BEFORE INSERT ON ombrel_continuity_ledger "
                     "WHEN NEW.stream_sequence = 2 BEGIN SELECT RAISE(ABORT, 'second refused'); END"));
    const auto failed = materialise(memory_.get());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("second refused"), std::string::npos) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conflicts"), 0);
    ASSERT_TRUE(db().execute("DROP TRIGGER refuse_second"));
    // Both events are exported once the trigger is gone, so the failed run did not move the mark
    // past them either.
    EXPECT_EQ(materialise(memory_.get()).value(), 2);
}

// The export signs as the memory command does: a stream position this desktop already
// signed for other content is never signed again, whichever of the two signs first.
TEST_F(MemoryContinuityBridge, TheExportNeverSignsAPositionTheCommandSignedForOtherContent) {
    write_record("First");
    const auto stream_id = derive_memory_continuity_stream_id("account.42", desk_.device_id).value();
    const auto key = with_installation_signing_key(desk_, signing_keys_).value();
    const auto signed_first = with_captured_memory_account(*memory_, "account.42", [&](ActiveMemorySession& session)
                                                                                       -> Status {
        const auto events = TRY(read_memory_continuity_event_json(session.store));
        // A different count would make events.front() the wrong event, or an invalid access on an
        // empty list, so the case stops here with its own message.
        if (events.size() != 1) return fail("expected one stored event");
        const auto& event = events.front();
        // Position 1 chained to a head the ledger does not have: not what the export signs there.
        const MemoryContinuitySigningContext context{"account.42", stream_id,       1,
                                                     desk_.runtime_id, event.entity_id, event.event_id,
                                                     std::string(64, 'a')};
        // Signs through the memory state, as the command does, where one_pass_texts signs from the
        // store. This is the signature the export has to find again.
        TRY(sign_memory_record_continuity_event(*memory_, session, event.event_id, context, desk_.public_key.key_id,
                                                key.seed()));
        return {};
    });
    ASSERT_TRUE(signed_first) << signed_first.error();
    // The ledger is empty, so the export would sign position 1 with no previous hash. Position 1
    // is already signed with a previous hash of 64 a's, so the content differs and the export
    // refuses.
    const auto exported = materialise(memory_.get());
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(),
              "memory continuity streamSequence 1 of " + stream_id + " was already signed for other content");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
}

TEST_F(MemoryContinuityBridge, StreamIdsMustBeContractIdentifiers) {
    const auto refused = "Continuity memoryStreamId is not a contract identifier";
    // The capital D is what is refused here; the same id in lower case is accepted below.
    EXPECT_EQ(derive_memory_continuity_stream_id("account.42", "device.Desk").error(), refused);
    // 25 bytes of prefix and 104 of device: 129 in all.
    EXPECT_EQ(derive_memory_continuity_stream_id("account.42", std::string(104, 'd')).error(), refused);
    // One byte shorter than the refused id: 25 and 103 make 128, the longest that passes.
    EXPECT_TRUE(derive_memory_continuity_stream_id("account.42", std::string(103, 'd')));
    EXPECT_EQ(derive_memory_continuity_stream_id("account.42", "device.desk").value(),
              "stream.memory.account.42.device.desk");
    // The account number is written with a leading zero, which is refused although the characters
    // themselves are allowed.
    EXPECT_FALSE(derive_memory_continuity_stream_id("account.042", "device.desk"));
}

// One valid phone record changed by each case; an empty expectation is an import that succeeds.
TEST_F(MemoryContinuityBridge, ImportChecksEachMemberInOrder) {
    using Edit = std::function<void(ContinuityEventEnvelope&)>;
    // The key is captured as a pointer, so it must be a string literal or something else that
    // outlives the table of cases.
    const auto data = [](const char* key, nlohmann::json value) -> Edit {
        return [key, value](ContinuityEventEnvelope& e) { e.payload.data[key] = value; };
    };
    const auto without = [](const char* key) -> Edit {
        return [key](ContinuityEventEnvelope& e) { e.payload.data.erase(key); };
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    // Each entry breaks one thing in a record that is otherwise valid, so the message names the
    // check that caught it. Text made only of spaces counts as empty for memoryId and updatedAt,
    // while markdown may be empty but must be text.
    const std::vector<Case> cases = {
        {"valid", [](ContinuityEventEnvelope&) {}, ""},
        {"other account", [](ContinuityEventEnvelope& e) { e.origin.account_ref = "account.43"; },
         "account_authority_denied: memory event account does not match the active memory authority"},
        {"data not an object", [](ContinuityEventEnvelope& e) { e.payload.data = nlohmann::json::array(); },
         "continuity memory payload data must be an object"},
        {"no memoryId", without("memoryId"), "continuity memory requires payload.data.memoryId"},
        {"blank memoryId", data("memoryId", "   "), "continuity memory requires non-empty payload.data.memoryId"},
        {"memoryId differs", data("memoryId", "memory.other"),
         "continuity memory identifiers do not match: entityId=memory.case, memoryId=memory.other"},
        {"upsert marked tombstone", [](ContinuityEventEnvelope& e) { e.tombstone = true; },
         "continuity memory tombstone operation does not match payload"},
        {"unknown kind", data("canonicalKind", "note"), "continuity memory canonicalKind is not supported"},
        {"no provenance", without("provenance"), "continuity memory provenance is invalid"},
        {"provenance without agent",
         [](ContinuityEventEnvelope& e) { e.payload.data["provenance"].erase("originAgentId"); },
         "continuity memory provenance does not match the trusted event origin"},
        {"provenance of another agent",
         [](ContinuityEventEnvelope& e) { e.payload.data["provenance"]["originAgentId"] = "pellion"; },
         "continuity memory provenance does not match the trusted event origin"},
        {"provenance of another device",
         [](ContinuityEventEnvelope& e) { e.payload.data["provenance"]["originDeviceId"] = "device.other"; },
         "continuity memory provenance does not match the trusted event origin"},
        {"null assertion", data("assertionState", nullptr), "continuity memory assertionState is invalid"},
        {"unknown assertion", data("assertionState", "doubted"), "continuity memory assertionState is invalid"},
        {"markdown not text", data("markdown", 3), "continuity memory requires payload.data.markdown"},
        {"empty markdown", data("markdown", ""), ""},
        {"confidence as text", data("confidence", "0.9"), "continuity memory requires numeric payload.data.confidence"},
        {"blank updatedAt", data("updatedAt", " "), "continuity memory requires non-empty payload.data.updatedAt"},
    };
    for (const auto& c : cases) {
        // A fresh envelope for each case, so edits do not add up. The memory store is not reset
        // between cases; what is compared is the result of the import, not the stored record.
        auto envelope = phone_record("memory.case");
        c.edit(envelope);
        const auto imported = import({envelope});
        if (c.expected.empty())
            EXPECT_TRUE(imported) << c.name << ": " << imported.error();
        else
            EXPECT_EQ(imported ? std::string("ok") : imported.error(), c.expected) << c.name;
    }
}

TEST_F(MemoryContinuityBridge, ImportTakesListsAndNumbersLeniently) {
    auto envelope = phone_record("memory.lenient");
    // Unlike the required members, these are not refused when the type is wrong: the number is
    // dropped from the tags, links given as text become an empty list, and a numeric projectId
    // becomes none. A whole-number confidence is read as 1.0.
    envelope.payload.data["tags"] = {3, "x"};
    envelope.payload.data["links"] = "memory.linked";
    envelope.payload.data["confidence"] = 1;
    envelope.payload.data["projectId"] = 7;
    ASSERT_TRUE(import({envelope}));
    const auto record = stored("memory.lenient");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tags, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(record->links.empty());
    EXPECT_EQ(record->confidence, 1.0);
    EXPECT_FALSE(record->project_id);
    // The payload says context under kind and fact under canonicalKind; the stored kind comes from
    // canonicalKind.
    EXPECT_EQ(record->kind, MemoryKind::fact);
    EXPECT_EQ(record->event_id, envelope.event_id);
}

TEST_F(MemoryContinuityBridge, OtherDomainsAreIgnoredAndAFailureKeepsWhatCameBeforeUntilARepushConverges) {
    // Its data has none of the members a memory record needs, so it would be refused if the import
    // did not pass over other domains before checking.
    auto project = phone_record("project.one");
    project.payload.domain = "projects";
    project.payload.data = {{"projectId", "project.one"}};
    auto first = phone_record("memory.first");
    auto second = phone_record("memory.second");
    auto broken = phone_record("memory.third");
    broken.payload.data["confidence"] = "high";
    auto fourth = phone_record("memory.fourth");
    // The import stops at the broken third record. The two before it stay stored and the one after
    // it is not tried, unlike a failed export run, which keeps nothing.
    const auto failed = import({project, first, second, broken, fourth});
    EXPECT_EQ(failed.error(), "continuity memory requires numeric payload.data.confidence");
    EXPECT_TRUE(stored("memory.first"));
    EXPECT_TRUE(stored("memory.second"));
    EXPECT_FALSE(stored("memory.fourth"));

    // The phone sends the push again, mended: the records it held already are taken calmly.
    broken.payload.data["confidence"] = 0.5;
    ASSERT_TRUE(import({project, first, second, broken, fourth}));
    // Pushed twice on purpose: the first push adds the third and fourth records, and the second
    // meets all four already stored. The revision of 1 checked below shows that the repeats did
    // not count as updates.
    ASSERT_TRUE(import({project, first, second, broken, fourth}));
    for (const auto* id : {"memory.first", "memory.second", "memory.third", "memory.fourth"}) {
        const auto record = stored(id);
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->revision, 1) << id;
    }
    EXPECT_FALSE(stored("project.one"));
}

}  // namespace
}  // namespace orvel
