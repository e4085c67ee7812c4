/*
 * Checks the overwatch bridge from the payload rules up to whole syncs. Local work events are
 * appended to the account's log, exported as signed ledger events in batches from a stored mark,
 * and compared with one append of the whole log; phone envelopes go the other way, through the
 * same payload check, into that log. Imported events carry a key that the export recognises and
 * passes over, which keeps them from being sent back. Several cases stop, pause or interrupt a
 * sync between commits to show that no event is lost or sent twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "core/database.h"
#include "core/sha256.h"
#include "fixtures/sqlite_commit_cutoff.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/bridges/overwatch_continuity_import.h"
#include "ombrel/bridges/overwatch_continuity_payload.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "overwatch/overwatch_work_events.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Has the 64 hex digits that a proofHash must have.
const std::string kHash(64, 'a');

// The smallest data that passes the payload check, with no terminalReceipt. Its workRef,
// sourceEventId and localSequence are the values receipt() repeats, so changing them here means
// changing them there.
nlohmann::json valid_data() {
    return {{"workRef", "work.overwatch.one"},
            {"sourceEventId", "event.local.one"},
            {"localSequence", 5},
            {"occurredAt", "2026-03-01T07:59:00Z"},
            {"receivedAt", "2026-03-01T08:00:00Z"},
            {"authorityKind", "runtime_observer"},
            {"authorityRef", "authority.overwatch.one"},
            {"redactionCount", 0},
            {"body", {{"type", "evidence_claimed"}, {"summary", "Tests pass"}, {"proofHash", kHash}}}};
}

// The entity and revision are copied from the data, so an envelope built from edited data still
// agrees with itself. Cases that want a mismatch edit the envelope after it is built. The data
// must be an object, as value() throws on anything else.
ContinuityEventEnvelope overwatch_envelope(nlohmann::json data, std::string event_id = "event.phone.overwatch.one") {
    ContinuityEventEnvelope envelope;
    envelope.event_id = std::move(event_id);
    envelope.stream_id = "stream.phone.overwatch";
    envelope.stream_sequence = 1;
    envelope.hlc = {"2026-03-01T08:00:00Z", 0, "device.phone"};
    envelope.occurred_at = "2026-03-01T08:00:00Z";
    envelope.entity_id = data.value("workRef", "work.overwatch.one");
    envelope.revision = data.value("localSequence", 5);
    envelope.origin = {"account.42", "ombrel", "device.phone", "runtime.phone"};
    envelope.correlation_id = envelope.entity_id;
    envelope.causation_id = "event.local.one";
    // The data is moved last, after workRef and localSequence have been read from it.
    envelope.payload = {"overwatch.work", "work.event.appended", envelope.entity_id, std::move(data)};
    return envelope;
}

// Eight fields, which is the whole shape a receipt may have. The event id, work and sequence agree
// with valid_data(), so a case that changes one of them is refused for that reason alone.
nlohmann::json receipt() {
    return {{"receiptId", "receipt.one"}, {"eventId", "event.local.one"}, {"workRef", "work.overwatch.one"},
            {"localSequence", 5},         {"outcome", "succeeded"},       {"summary", "Done"},
            {"proofHash", kHash},         {"redactionCount", 0}};
}

// Repeats a character that may take several bytes, so that limits in characters can be told from
// limits in bytes: three euro signs are 3 characters and 9 bytes.
std::string characters(std::size_t count, std::string_view character) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.append(character);
    return text;
}

TEST(OverwatchContinuityPayload, ChecksTheDataObjectBodyAndReceipt) {
    using Edit = std::function<void(ContinuityEventEnvelope&)>;
    const auto set = [](const char* key, nlohmann::json value) -> Edit {
        return [key, value](ContinuityEventEnvelope& e) { e.payload.data[key] = value; };
    };
    const auto body = [](nlohmann::json value) -> Edit {
        return [value](ContinuityEventEnvelope& e) { e.payload.data["body"] = value; };
    };
    // Starts from the valid receipt for each case and applies one change, so the refusal can be
    // traced to that change.
    const auto with_receipt = [](std::function<void(nlohmann::json&)> change) -> Edit {
        return [change](ContinuityEventEnvelope& e) {
            auto r = receipt();
            change(r);
            e.payload.data["terminalReceipt"] = r;
        };
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;  // empty: passes
    };
    // The limits are tried on both sides: 1000000 redactions pass and 1000001 do not. A summary of
    // 8192 euro signs passes at 24576 bytes, while 8193 plain letters fail, so the limit counts
    // characters. A localSequence of 2.0 is refused although its value is whole, because it is not
    // stored as an integer.
    const std::vector<Case> cases = {
        {"valid", [](ContinuityEventEnvelope&) {}, ""},
        {"unknown data key", set("note", "x"), "Overwatch continuity data contains an unknown field"},
        {"tombstone", [](ContinuityEventEnvelope& e) { e.tombstone = true; },
         "Overwatch continuity domain operation is invalid"},
        {"other event type", [](ContinuityEventEnvelope& e) { e.payload.event_type = "work.event.changed"; },
         "Overwatch continuity domain operation is invalid"},
        {"data not an object", [](ContinuityEventEnvelope& e) { e.payload.data = nullptr; },
         "Overwatch continuity data must be an object"},
        {"empty workRef", set("workRef", ""), "Overwatch continuity requires workRef"},
        {"workRef not an identifier", set("workRef", "Work.one"), "Continuity workRef is not a contract identifier"},
        {"workRef not the entity", set("workRef", "work.overwatch.two"),
         "Overwatch continuity identifiers do not match"},
        {"authority kind", set("authorityKind", "observer"), "Overwatch continuity authorityKind is invalid"},
        {"localSequence 0", set("localSequence", 0), "Overwatch continuity localSequence is invalid"},
        {"localSequence -1", set("localSequence", -1), "Overwatch continuity localSequence is invalid"},
        {"localSequence 2.0", set("localSequence", 2.0), "Overwatch continuity localSequence is invalid"},
        {"localSequence text", set("localSequence", "5"), "Overwatch continuity localSequence is invalid"},
        {"revision differs", [](ContinuityEventEnvelope& e) { e.revision = 6; },
         "Overwatch continuity revision does not match localSequence"},
        {"bad timestamp", set("receivedAt", "yesterday"), "Overwatch continuity timestamp is invalid"},
        {"redactions at the limit", set("redactionCount", 1000000), ""},
        {"redactions over it", set("redactionCount", 1000001), "Overwatch continuity redactionCount is invalid"},
        {"body missing", [](ContinuityEventEnvelope& e) { e.payload.data.erase("body"); },
         "Overwatch continuity body is invalid"},
        {"empty body", body(nlohmann::json::object()), "Overwatch continuity body requires type"},
        {"unknown body type", body({{"type", "noted"}}), "Overwatch continuity body type is invalid"},
        {"summary of 8192 characters",
         body({{"type", "evidence_claimed"}, {"summary", characters(8192, "\xE2\x82\xAC")}, {"proofHash", kHash}}), ""},
        {"summary of 8193 characters",
         body({{"type", "evidence_claimed"}, {"summary", characters(8193, "e")}, {"proofHash", kHash}}),
         "Overwatch continuity summary is invalid"},
        {"empty detail", body({{"type", "observation_lost"}, {"detail", ""}}), ""},
        {"upper-case proofHash",
         body({{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(64, 'F')}}), ""},
        {"short proofHash", body({{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(63, 'a')}}),
         "Overwatch continuity proofHash is invalid"},
        {"proofHash with g",
         body({{"type", "evidence_claimed"}, {"summary", "s"}, {"proofHash", std::string(63, 'a') + "g"}}),
         "Overwatch continuity proofHash is invalid"},
        {"reason on observation_lost", body({{"type", "observation_lost"}, {"reason", "x"}}),
         "Overwatch continuity body contains an unknown field"},
        {"claim without proofHash", body({{"type", "evidence_claimed"}, {"summary", "s"}}),
         "Overwatch continuity body is missing a required field"},
        {"verdict value",
         body({{"type", "evidence_verdict"},
               {"verdict", "maybe"},
               {"claimEventId", "event.claim"},
               {"summary", "s"},
               {"proofHash", kHash}}),
         "Overwatch continuity verdict is invalid"},
        {"claim id not an identifier",
         body({{"type", "evidence_verdict"},
               {"verdict", "verified"},
               {"claimEventId", "Claim One"},
               {"summary", "s"},
               {"proofHash", kHash}}),
         "Continuity claimEventId is not a contract identifier"},
        {"lifecycle state", body({{"type", "lifecycle_observed"}, {"state", "paused"}}),
         "Overwatch continuity lifecycle state is invalid"},
        {"cancelled not boolean", body({{"type", "interrupt_acknowledged"}, {"cancelled", "yes"}}),
         "Overwatch continuity cancelled value is invalid"},
        {"receipt null", set("terminalReceipt", nullptr), "Overwatch terminalReceipt is invalid"},
        {"receipt valid", with_receipt([](nlohmann::json&) {}), ""},
        {"receipt with a ninth key", with_receipt([](nlohmann::json& r) { r["proof"] = 1; }),
         "Overwatch terminalReceipt shape is invalid"},
        {"receipt of another sequence", with_receipt([](nlohmann::json& r) { r["localSequence"] = 4; }),
         "Overwatch terminalReceipt values are invalid"},
        {"receipt id not text", with_receipt([](nlohmann::json& r) { r["receiptId"] = 1; }),
         "Overwatch terminalReceipt receiptId is invalid"},
    };
    for (const auto& c : cases) {
        auto envelope = overwatch_envelope(valid_data());
        c.edit(envelope);
        const auto checked = validate_overwatch_continuity_event(envelope);
        // A passing check reads as empty text, so one comparison serves both kinds of case and
        // error() is not touched on success.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.name;
    }
}

// Fixed values, because these ids have to come out the same on every run: an event whose derived
// id changed would no longer be found in a ledger that holds it under the old one. The authority
// ref hashes the id together with its kind, so one id used in two roles gives two refs.
TEST(OverwatchContinuityIds, MatchTheGoldenValues) {
    EXPECT_EQ(derive_overwatch_authority_ref("x", WorkAuthorityKind::runtime_observer),
              "authority.overwatch.601b686bb1bdebc06666c2eedae3fa21");
    EXPECT_EQ(derive_overwatch_authority_ref("x", WorkAuthorityKind::independent_verifier),
              "authority.overwatch." + sha256_hex("x:IndependentVerifier").substr(0, 32));
    EXPECT_EQ(derive_overwatch_continuity_event_id("event.demo"), "event.orvel.overwatch.7462867bcb5cb36d0e7494b5");
    // The import key shares its first 24 digits with the event id above but keeps 32, so neither
    // can be shortened or lengthened without the other test line showing it.
    EXPECT_EQ(derive_overwatch_import_key("event.demo"), "continuity-import.7462867bcb5cb36d0e7494b500285561");
    EXPECT_EQ(derive_overwatch_work_ref("work.a"), "work.overwatch." + sha256_hex("work.a").substr(0, 32));
}

class OverwatchContinuity : public testing::ContinuityLedgerWorkspace {
protected:
    AccountAuthority authority() { return require_account_authority(db()).value(); }

    // The same authority serves as the event's actor and as the writer, so the two agree. The key
    // is the idempotency key: repeating it with the same content returns the earlier event. A
    // refused append fails the test and gives a blank record.
    WorkEventRecord local(const std::string& work, const std::string& key, WorkEventBody body,
                          WorkAuthority by = {WorkAuthorityKind::runtime_observer, "observer.local"}) {
        auto appended = append_work_event(db(), "account.42", {work, key, "2026-03-01T07:00:00Z", by.id, std::move(body)},
                                          by, clock_);
        EXPECT_TRUE(appended) << appended.error();
        return appended ? appended->event : WorkEventRecord{};
    }
    static WorkEventBody lost() { return {WorkEventBody::ObservationLost{}}; }
    // The proof is a small JSON object whose digest, not its content, is expected in the exported
    // event.
    static WorkEventBody claimed(std::string summary) {
        return {WorkEventBody::EvidenceClaimed{std::move(summary), nlohmann::json{{"tests", 12}}}};
    }

    Result<std::int64_t> run_export() {
        return materialize_overwatch_continuity_events(db(), keys(), authority(), clock_);
    }
    Status run_import(std::vector<ContinuityEventEnvelope> envelopes) {
        return import_overwatch_continuity_events(db(), envelopes, authority(), clock_);
    }

    // Reads ids in sequence order and then opens each envelope. The pattern matches the desktop's
    // overwatch stream whatever the domain of the events in it, so project events appended to that
    // stream are returned as well.
    std::vector<ContinuityEventEnvelope> stream() {
        const auto ids = db().query_all(
                                 "SELECT event_id FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                                 "'stream.overwatch.%' ORDER BY stream_sequence",
                                 [](const db::Statement& row) { return row.column_text(0); })
                             .value();
        std::vector<ContinuityEventEnvelope> events;
        for (const auto& id : ids)
            events.push_back(read_continuity_ledger_envelope(db(), data_keys_, id).value().value());
        return events;
    }
    std::vector<WorkEventRecord> events() { return list_account_work_events_for_testing(db(), "account.42").value(); }

    std::vector<std::string> stream_texts() {
        std::vector<std::string> texts;
        for (const auto& event : stream()) texts.push_back(ContinuityEventEnvelope_to_json_string(event).value());
        return texts;
    }
    // Leaves the export marks in place, so a following sync starts with a mark that points past
    // events the ledger no longer has. A case that needs a true first sync must delete the marks
    // as well.
    void forget_the_ledger() {
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_ledger; DELETE FROM ombrel_continuity_entities; "
                                 "DELETE FROM ombrel_continuity_conflicts;"));
    }
    // What one pass over every stored event appended, before the export went in
    // batches from a mark, to an emptied ledger: every pending change of the
    // log, in one append.
    std::vector<std::string> one_pass_texts() {
        // Empties the ledger before it appends, so the current stream is lost. Callers have to
        // take stream_texts() first if they want to compare the two.
        forget_the_ledger();
        std::vector<LocalContinuityChange> changes;
        for (const auto& record : events())
            if (auto change = pending_overwatch_continuity_change(db(), record).value()) changes.push_back(*change);
        LocalContinuityAppendOptions options;
        options.skip_held_event_ids = true;
        const auto appended =
            append(derive_overwatch_continuity_stream_id("account.42", identity().device_id).value(), changes, options);
        EXPECT_TRUE(appended) << appended.error();
        return stream_texts();
    }
};

// A sync stopped after any of its commits, as a process killed there leaves
// the file: the next one exports every event the stopped one left, once. More
// records to a batch than one append commit takes must not move the mark past
// records that commit did not write.
TEST_F(OverwatchContinuity, ASyncStoppedAfterAnyCommitLeavesTheRestToTheNext) {
    // If one append commit takes n events, the log holds n + 6 and the sync asks for batches of
    // 2n. The first commit therefore leaves six events unwritten, and a mark set to the end of the
    // batch would skip them.
    constexpr std::int64_t kEvents = kLocalContinuityBatchSize + 6;
    for (std::int64_t i = 0; i < kEvents; ++i)
        local("work.build", "key." + std::to_string(i), claimed("step " + std::to_string(i)));
    const auto sync = [&] {
        return materialize_overwatch_continuity_events(db(), keys(), authority(), clock_, 2 * kLocalContinuityBatchSize);
    };
    // Tied to the connection that the sync commits on, before the first round begins.
    testing::SqliteCommitCutoff::instance().hook(db().handle());
    // Round 0 lets no commit through, round 1 lets one through, and so on until a sync finishes
    // within its allowance. The number of commits is thus found by the loop and need not be known
    // here; the limit of 50 keeps a sync that never finishes from looping for ever.
    for (int allowed = 0;; ++allowed) {
        SCOPED_TRACE("stopped after commit " + std::to_string(allowed));
        ASSERT_LT(allowed, 50) << "the sync never finished";
        bool whole = false;
        {
            testing::ScopedCommitCutoff cutoff(allowed);
            (void)sync();
            // Read before the scope ends, while the cutoff for this round is still in place.
            whole = testing::SqliteCommitCutoff::instance().finished_within();
        }
        // Runs with the cutoff lifted, on whatever the stopped sync left in the ledger and the
        // mark.
        ASSERT_TRUE(sync());
        EXPECT_EQ(count("SELECT COUNT(DISTINCT event_id) FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                        "'stream.overwatch.%'"),
                  kEvents);
        // Together the two counts leave no room for a gap or a repeat: all events are present by
        // id, and an event appended a second time would push the highest sequence above their
        // number.
        EXPECT_EQ(count("SELECT MAX(stream_sequence) FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                        "'stream.overwatch.%'"),
                  kEvents);
        // The round in which the sync finished is checked too before the loop ends.
        if (whole) break;
        forget_the_ledger();
        // The mark has to go along with the ledger here, so that each round starts as a first sync
        // and is cut off at the same commits.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_export_marks"));
    }
}

// Batches of two, a second sync that looks only past its mark, and a ledger
// emptied behind the mark's back: the stream holds, byte for byte, what one
// pass over every stored event appended.
TEST_F(OverwatchContinuity, BatchesFromTheMarkAppendWhatOnePassAppended) {
    const auto sync = [&] { return materialize_overwatch_continuity_events(db(), keys(), authority(), clock_, 2); };
    local("work.build", "key.1", lost());
    // The key begins as an import key does, which is enough for the export to pass over the event;
    // five are in the log and four are exported.
    local("work.build", "continuity-import.from-the-phone", lost());
    local("work.deploy", "key.2", claimed("Built"));
    local("work.build", "key.3", {WorkEventBody::InterruptRequested{"stop"}});
    // A terminal report by another kind of authority, so the comparison also covers a receipt and
    // a second authority ref.
    local("work.deploy", "key.4",
          {WorkEventBody::TerminalReported{TerminalOutcome::succeeded, "Deployed", nlohmann::json{{"ok", true}}}},
          {WorkAuthorityKind::independent_verifier, "verifier.ci"});
    ASSERT_EQ(sync().value(), 4);
    for (const auto* key : {"key.5", "key.6", "key.7"}) local("work.build", key, claimed(key));
    local("work.build", "continuity-import.again", lost());
    // Four more events with one import key among them, so three are added and the stream comes to
    // seven.
    ASSERT_EQ(sync().value(), 3);
    EXPECT_EQ(sync().value(), 0);
    // Taken before one_pass_texts(), which empties the ledger and fills it again.
    const auto batched = stream_texts();
    ASSERT_EQ(batched.size(), 7u);
    EXPECT_EQ(one_pass_texts(), batched);

    forget_the_ledger();
    // The mark already lies behind the last event, yet all seven are sent again because the ledger
    // no longer holds them.
    ASSERT_EQ(sync().value(), 7);
    EXPECT_EQ(stream_texts(), batched);
}

// A sync of ten pending events in batches of two through the doorbell pass: a
// command appending during the first batch goes between two batches, not after
// the export, and the event it wrote waits for the next sync.
TEST_F(OverwatchContinuity, AnAppendDuringASyncGoesBetweenItsBatchesAndTheNextSyncExportsIt) {
    for (int i = 0; i < 10; ++i) local("work.build", "key." + std::to_string(i), claimed("step"));
    // Takes the connection as an argument, because the command counts on a connection of its own
    // and the test counts on db().
    const auto exported = [](WorkspaceDatabase& connection) {
        return connection
            .query_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id LIKE 'stream.overwatch.%'")
            .value();
    };
    std::future<std::int64_t> command;  // what the export had committed when the command ran
    testing::FirstReadClock clock(clock_, [&] {
        command = std::async(std::launch::async, [&] {
            auto guard = lock_account_authority_transition().value();
            // The command opens its own connection on its own thread, as the sync is in the middle
            // of using another. It does so after taking the lock, so what it counts is what the
            // export had committed by then.
            auto connection = open_workspace_db(workspace_.root()).value();
            const auto seen = exported(connection);
            EXPECT_TRUE(append_work_event(connection, "account.42",
                                          {"work.build", "key.during", std::nullopt, "observer.local", lost()},
                                          {WorkAuthorityKind::runtime_observer, "observer.local"}, clock_));
            return seen;
        });
        // A free lock would be taken at once, so a short look shows it waits for the batch's hold.
        EXPECT_EQ(command.wait_for(100ms), std::future_status::timeout);
    });
    reset_continuity_doorbell_slot_for_testing();
    ContinuityMaterialisers materialisers;
    materialisers.overwatch = [&](WorkspaceDatabase& connection, const AccountAuthority& authority) -> Status {
        TRY(materialize_overwatch_continuity_events(connection, keys(), authority, clock, 2));
        return {};
    };
    // The function installed here holds references to the local clock and the fixture, so the
    // empty set at the end of the test has to replace it before they are gone.
    install_continuity_materialisers(materialisers);

    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(false));
    ASSERT_TRUE(command.valid());
    const auto seen = command.get();
    // More than none and fewer than ten: the command ran after at least one batch was committed
    // and before the last one.
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, 10);
    // Still ten, although the log has held eleven since the command wrote. The second sync brings
    // the ledger to 11.
    EXPECT_EQ(exported(db()), 10);
    EXPECT_EQ(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now), Result<bool>(false));
    EXPECT_EQ(exported(db()), 11);
    install_continuity_materialisers({});
}

// Where commands wait between batches, even an export within one batch's size
// ends its batch at the next record once one waits, so nobody waits for the
// whole of it. Paused or not, the stream holds what one pass over every event
// appended.
TEST_F(OverwatchContinuity, BetweenPausedBatchesAWaitingCommandEndsEachBatch) {
    for (int i = 0; i < 12; ++i) local("work.build", "key." + std::to_string(i), lost());
    int pauses = 0;
    {
        // Answers that somebody is waiting whenever it is asked, so each batch ends as early as it
        // can. The retake function only counts, standing in for giving up the lock and taking it
        // again. The pause applies until the enclosing braces close.
        ContinuityBatchPauseScope pause(ContinuityBatchHandOver{.retake = [&]() -> Status {
                                                                    ++pauses;
                                                                    return {};
                                                                },
                                                                .is_awaited = [] { return true; }});
        ASSERT_EQ(materialize_overwatch_continuity_events(db(), keys(), authority(), clock_).value(), 12);
    }
    // A record a batch.
    EXPECT_EQ(pauses, 11);
    const auto paused = stream_texts();
    EXPECT_EQ(one_pass_texts(), paused);

    forget_the_ledger();
    // The same export without a pause scope, so the batches are not cut short, and the stream must
    // still be the same text.
    ASSERT_EQ(materialize_overwatch_continuity_events(db(), keys(), authority(), clock_).value(), 12);
    EXPECT_EQ(stream_texts(), paused);
}

TEST_F(OverwatchContinuity, NothingToExportTouchesNoIdentity) {
    EXPECT_EQ(run_export().value(), 0);
    // The identity is looked up without creating it, and none is found: an export with an empty
    // log returns 0 before it needs one.
    EXPECT_FALSE(read_installation_identity(db()).value().has_value());
}

TEST_F(OverwatchContinuity, ExportsEachLocalEventOnceChainedWithDigestsOnly) {
    const auto first = local("work.build", "key.one", lost());
    const auto second = local("work.build", "key.two", claimed("Built"));
    const auto third = local("work.deploy", "key.three",
                             {WorkEventBody::TerminalReported{TerminalOutcome::succeeded, "Deployed",
                                                              nlohmann::json{{"ok", true}}}},
                             {WorkAuthorityKind::independent_verifier, "verifier.ci"});
    // The second run returns 0 because all three events are held by then, so the checks below see
    // each event once.
    ASSERT_EQ(run_export().value(), 3);
    EXPECT_EQ(run_export().value(), 0);
    const auto exported = stream();
    ASSERT_EQ(exported.size(), 3u);
    const auto device = identity().device_id;
    EXPECT_EQ(exported[0].stream_id, derive_overwatch_continuity_stream_id("account.42", device).value());
    const std::vector records{first, second, third};
    for (std::size_t i = 0; i < exported.size(); ++i) {
        const auto& event = exported[i];
        const auto& record = records[i];
        EXPECT_EQ(event.event_id, derive_overwatch_continuity_event_id(record.event_id));
        EXPECT_EQ(event.stream_sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(event.revision, record.local_sequence);
        // The clock value is built from the record itself, its received time and local sequence,
        // and not from the time of the export. That is why an event exported again comes out the
        // same.
        EXPECT_EQ(event.hlc, (ContinuityHlc{record.received_at, record.local_sequence, device}));
        EXPECT_EQ(event.occurred_at, "2026-03-01T07:00:00Z");
        EXPECT_EQ(event.entity_id, derive_overwatch_work_ref(record.work_id));
        EXPECT_EQ(event.correlation_id, event.entity_id);
        EXPECT_EQ(event.causation_id, record.event_id);
        // The first event has no previous hash, and each later one carries the hash of the event
        // before it, across works as well: the third belongs to another work and still chains to
        // the second.
        EXPECT_EQ(event.integrity.previous_event_hash,
                  i == 0 ? std::nullopt : std::optional(exported[i - 1].integrity.content_hash));
        EXPECT_TRUE(validate_overwatch_continuity_event(event));
    }
    EXPECT_EQ(exported[0].entity_id, exported[1].entity_id);
    // Without a reason or detail the body holds its type alone; absent values are left out, not
    // sent as null.
    EXPECT_EQ(exported[0].payload.data["body"], (nlohmann::json{{"type", "observation_lost"}}));
    EXPECT_FALSE(exported[0].payload.data.contains("terminalReceipt"));
    // The digest is taken over the proof's compact JSON text, without spaces, so formatting it
    // differently would change the hash.
    EXPECT_EQ(exported[1].payload.data["body"]["proofHash"], sha256_hex(R"({"tests":12})"));
    EXPECT_EQ(exported[2].payload.data["authorityRef"],
              derive_overwatch_authority_ref("verifier.ci", WorkAuthorityKind::independent_verifier));
    // The receipt names the derived work ref, like the envelope, so that the payload check finds
    // them equal.
    EXPECT_EQ(exported[2].payload.data["terminalReceipt"]["workRef"], exported[2].entity_id);
    EXPECT_EQ(exported[2].payload.data["terminalReceipt"].size(), 8u);
    // Neither the work id nor the authority id travels.
    const auto text = exported[2].payload.data.dump();
    EXPECT_EQ(text.find("work.deploy"), std::string::npos);
    EXPECT_EQ(text.find("verifier.ci"), std::string::npos);
}

TEST_F(OverwatchContinuity, ContinuesAStreamAfterWhatItHoldsAndSkipsImportedEvents) {
    const auto stream_id = derive_overwatch_continuity_stream_id("account.42", identity().device_id).value();
    std::vector<LocalContinuityChange> held;
    // Seven events of another domain are put into this very stream, so the export has to go on
    // from a head it did not write itself.
    for (int i = 1; i <= 7; ++i)
        held.push_back(
            testing::sample_change("event.held." + std::to_string(i), "project.held." + std::to_string(i), nullptr));
    const auto appended = append(stream_id, held).value();
    // The imported event comes first in the log, before the three to be exported, and must not
    // take sequence 8.
    local("work.a", "continuity-import.from-the-phone", lost());
    for (const auto* key : {"key.1", "key.2", "key.3"}) local("work.a", key, lost());
    ASSERT_EQ(run_export().value(), 3);
    const auto exported = stream();
    ASSERT_EQ(exported.size(), 10u);
    // Sequences 1 to 7 are held, so the three new events get 8, 9 and 10, and the first of them
    // chains to the last held hash.
    EXPECT_EQ(exported[7].stream_sequence, 8);
    EXPECT_EQ(exported[7].integrity.previous_event_hash, appended.back().integrity.content_hash);
    EXPECT_EQ(exported[9].stream_sequence, 10);
    // Checked by causation id, which carries the local event id; the exported event id is derived
    // and would not match it.
    for (const auto& event : exported) EXPECT_NE(event.causation_id, events()[0].event_id);
}

TEST_F(OverwatchContinuity, ALocalEventThatFailsThePayloadCheckIsSkippedAndNamed) {
    local("work.a", "key.1", lost());
    // The local log accepts a claim id with a space and capitals, while the contract does not, so
    // the fault comes to light only when the event is exported.
    const auto bad = local("work.a", "key.2",
                           {WorkEventBody::EvidenceVerdict{ClaimVerdict::verified, "Claim One", "Looks right",
                                                           nlohmann::json(1)}});
    local("work.a", "key.3", lost());
    ::testing::internal::CaptureStderr();
    const auto exported = run_export();
    // The capture is ended before any ASSERT, as one that returned early would leave stderr
    // captured for the tests that follow.
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(exported.value(), 2);
    EXPECT_NE(errors.find("Overwatch continuity export skipped " + bad.event_id +
                          ": Continuity claimEventId is not a contract identifier"),
              std::string::npos)
        << errors;
    // The event after the skipped one gets sequence 2, so the skipped event leaves no gap in the
    // chain.
    EXPECT_EQ(stream()[1].stream_sequence, 2);
}

TEST_F(OverwatchContinuity, AFailureOnTheThirdOfFiveKeepsNoneOfThem) {
    for (const auto* key : {"key.1", "key.2", "key.3", "key.4", "key.5"}) local("work.a", key, lost());
    // Sequences 1 and 2 are inserted before the trigger refuses 3. ABORT would leave those two in
    // place within the transaction, so the count of 0 shows that the export undid the whole run.
    ASSERT_TRUE(
        db().execute("CREATE TRIGGER refuse_third BEFORE INSERT ON ombrel_continuity_ledger "
                     "WHEN NEW.stream_sequence = 3 BEGIN SELECT RAISE(ABORT, 'third refused'); END"));
    const auto failed = run_export();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("third refused"), std::string::npos) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
}

TEST_F(OverwatchContinuity, ImportWritesEachPhoneEventOnceAndNeverSendsItBack) {
    auto claim = valid_data();
    claim["redactionCount"] = 3;
    // An empty push succeeds and writes nothing, as the count after the next two imports confirms.
    ASSERT_TRUE(run_import({}));
    ASSERT_TRUE(run_import({overwatch_envelope(claim)}));
    // The same envelope again gives the same import key and the same content, which the log
    // answers with the event it already has.
    ASSERT_TRUE(run_import({overwatch_envelope(claim)}));
    ASSERT_EQ(events().size(), 1u);
    const auto stored = events()[0];
    EXPECT_EQ(stored.work_id, "work.overwatch.one");
    // The key comes from the envelope's event id and not from the sourceEventId in its data, which
    // is why the same data under another id becomes a second event below.
    EXPECT_EQ(stored.idempotency_key, derive_overwatch_import_key("event.phone.overwatch.one"));
    EXPECT_EQ(stored.authority_id, "authority.overwatch.one");
    EXPECT_EQ(stored.occurred_at, "2026-03-01T07:59:00Z");
    // The log redacts what it stores: a 64-digit digest reads as secret-like.
    EXPECT_EQ(std::get<WorkEventBody::EvidenceClaimed>(stored.event.variant).proof,
              (nlohmann::json{{"continuityProofHash", "[REDACTED]"}, {"sourceRedactionCount", 3}}));
    // The same data under another event id is another event.
    ASSERT_TRUE(run_import({overwatch_envelope(claim, "event.phone.overwatch.two")}));
    EXPECT_EQ(events().size(), 2u);
    // Both events in the log were imported, so the export finds nothing of its own to send and the
    // ledger stays empty.
    EXPECT_EQ(run_export().value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
}

TEST_F(OverwatchContinuity, ImportRefusalsStopAtTheirEvent) {
    auto foreign = overwatch_envelope(valid_data());
    foreign.origin.account_ref = "account.43";
    // The account is checked against the signed-in authority, and the data of this envelope is
    // otherwise valid.
    EXPECT_EQ(run_import({foreign}).error(), "account_authority_denied: request belongs to another account");

    auto invalid = valid_data();
    invalid["localSequence"] = 0;
    auto third = valid_data();
    third["body"] = {{"type", "observation_restored"}};
    const auto failed =
        run_import({overwatch_envelope(valid_data(), "event.phone.a"), overwatch_envelope(invalid, "event.phone.b"),
                    overwatch_envelope(third, "event.phone.c")});
    EXPECT_EQ(failed.error(), "Overwatch continuity localSequence is invalid");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].idempotency_key, derive_overwatch_import_key("event.phone.a"));
}

TEST_F(OverwatchContinuity, AText8192CharactersLongIsCutToTheLogsBytesAtACharacterBoundary) {
    auto data = valid_data();
    const auto summary = characters(3000, "\xE2\x82\xAC");  // 9000 bytes
    data["body"]["summary"] = summary;
    // 3000 characters are well within the payload's limit of 8192 characters, so the check passes
    // although the text is longer than the log takes in bytes.
    ASSERT_TRUE(validate_overwatch_continuity_event(overwatch_envelope(data)));
    ASSERT_TRUE(run_import({overwatch_envelope(data)}));
    ASSERT_EQ(events().size(), 1u);
    // The log takes 8192 bytes, which is 2730 whole euro signs and 2 bytes over. The cut falls
    // back to 2730 times 3, or 8190, so no character is split.
    EXPECT_EQ(std::get<WorkEventBody::EvidenceClaimed>(events()[0].event.variant).summary, summary.substr(0, 8190));
    // The phone sending it again converges on the same event.
    ASSERT_TRUE(run_import({overwatch_envelope(data)}));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(OverwatchContinuity, TheLocalLogHandsOutSequencesAndRefusesAReusedKey) {
    EXPECT_EQ(local("work.a", "key.1", lost()).local_sequence, 1);
    // The sequence runs through the whole account and not through each work, so the first event of
    // work.b gets 2.
    EXPECT_EQ(local("work.b", "key.2", lost()).local_sequence, 2);
    // The same work, key and content return the first event with its sequence 1, and no number is
    // used up.
    EXPECT_EQ(local("work.a", "key.1", lost()).local_sequence, 1);
    const WorkAuthority observer{WorkAuthorityKind::runtime_observer, "observer.local"};
    EXPECT_EQ(append_work_event(db(), "account.42", {"work.a", "key.1", std::nullopt, "observer.local", claimed("Other")},
                                observer, clock_)
                  .error(),
              "overwatch_idempotency_conflict: key was already used for a different event");
    // One byte over the limit. The local log refuses text that is too long, where the import
    // shortens it first.
    EXPECT_EQ(append_work_event(db(), "account.42",
                                {"work.a", "key.9", std::nullopt, "observer.local", claimed(std::string(8193, 's'))},
                                observer, clock_)
                  .error(),
              "overwatch event text is too long");
    EXPECT_EQ(validate_overwatch_identifier("workId", "  ").error(), "workId must contain 1 to 200 characters");
    // The literal is in two parts because a hex escape takes in every hex digit that follows it,
    // and b is one.
    EXPECT_EQ(validate_overwatch_identifier("actorId",
                                            "a\x01"
                                            "b")
                  .error(),
              "actorId cannot contain control characters");
    // White space around the identifier is trimmed before the checks, so the tab and the newline
    // here do not count as control characters.
    EXPECT_EQ(validate_overwatch_identifier("actorId", " \tagent \n").value(), "agent");
    // Two events remain from five appends: the repeated one and the two refused ones added
    // nothing.
    EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace orvel
