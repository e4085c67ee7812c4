// The desktop's Pellion events: one idempotent, signed, chained append, and the
// turn status and milestone events built on it.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "pellion_bridge_fixture.h"

namespace orvel {
namespace {

using testing::kPellionPhoneStream;

// Builds a queued status event whose ids agree with each other: entity_id equals data.lifecycleId,
// and correlation_id equals data.requestId. Equal arguments give equal events, which is what lets
// a second call stand for a repeated send.
PellionEventAppend status_event(std::string event_id, std::string stream = "stream.desktop.one",
                                std::string summary = "Queued") {
    return PellionEventAppend{
        .stream_id = std::move(stream),
        .event_id = std::move(event_id),
        .entity_id = "lifecycle.pellion.demo",
        .correlation_id = "request.demo",
        .causation_id = "request.demo",
        .event_type = "pellion.turn.status",
        .revision = 1,
        .data = {{"agentId", "pellion"},
                 {"lifecycleId", "lifecycle.pellion.demo"},
                 {"requestId", "request.demo"},
                 {"conversationId", "conversation.demo"},
                 {"receiptId", "receipt.pellion.turn.demo"},
                 {"status", "queued"},
                 {"summary", summary},
                 {"proofRefs", nlohmann::json::array()}},
    };
}

class PellionAppend : public testing::PellionBridgeWorkspace {
protected:
    // On success the result is the event id that was passed in, for a new event and for a repeat
    // alike, so tests compare it with that id or feed it straight to stored().
    Result<std::string> append(const PellionEventAppend& event) {
        return append_pellion_continuity_event(db(), author(), event);
    }
    std::int64_t rows(std::string_view stream) {
        return db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id = ?1",
                                               stream)
            .value();
    }
    // The first value() unwraps the outcome of the read, the second the optional envelope. An id
    // that was never stored therefore fails at the second.
    ContinuityEventEnvelope stored(std::string_view event_id) {
        return read_continuity_ledger_envelope(db(), data_keys_, event_id).value().value();
    }
};

TEST_F(PellionAppend, SameEventTwiceIsOneRowAndChangedContentIsRefused) {
    ASSERT_EQ(append(status_event("event.one")).value(), "event.one");
    ASSERT_EQ(append(status_event("event.one")).value(), "event.one");
    EXPECT_EQ(rows("stream.desktop.one"), 1);
    // The repeat used up no sequence number either: the next new event of this stream would be
    // number 2, not 3.
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), "stream.desktop.one").value(), 1);
    // Stream, sequence, device and times are not compared: the same event elsewhere is still itself.
    clock_.advance(std::chrono::seconds(30));
    EXPECT_EQ(append(status_event("event.one", "stream.desktop.other")).value(), "event.one");
    EXPECT_EQ(rows("stream.desktop.other"), 0);

    struct Change {
        std::string name;
        std::function<void(PellionEventAppend&)> change;
    };
    const std::vector<Change> changes{
        {"revision", [](PellionEventAppend& e) { e.revision = 2; }},
        {"summary", [](PellionEventAppend& e) { e.data["summary"] = "Other"; }},
        {"correlation", [](PellionEventAppend& e) {
             // The request id stands in the envelope and in the data, so both are changed and the
             // event stays consistent in itself; it differs just from the stored one.
             e.correlation_id = "request.other";
             e.data["requestId"] = "request.other";
         }},
        {"causation", [](PellionEventAppend& e) { e.causation_id = "cause.other"; }},
    };
    for (const auto& c : changes) {
        // Starts from a fresh event in each pass, so a refusal is due to this one change and not
        // to those of earlier passes.
        auto event = status_event("event.one");
        c.change(event);
        EXPECT_EQ(append(event).error(), kPellionIdentityChanged) << c.name;
    }
    // The runtime is compared, unlike the device. The account, keys, clock and event are the same
    // as before, so the other runtime id alone causes the refusal.
    auto other_runtime = identity_;
    other_runtime.runtime_id = "runtime.other";
    const PellionEventAuthor moved{authority_, other_runtime, *signing_key_, data_keys_, clock_};
    EXPECT_EQ(append_pellion_continuity_event(db(), moved, status_event("event.one")).error(), kPellionIdentityChanged);

    // An id the phone used is never the desktop's event.
    auto phone = testing::pellion_turn_request();
    phone.event_id = "event.phone.same";
    store_phone_event(phone);
    EXPECT_EQ(append(status_event("event.phone.same")).error(), kPellionIdentityChanged);
    EXPECT_EQ(rows("stream.desktop.one"), 1);
}

TEST_F(PellionAppend, ChainsOntoTheStreamWithOneInstant) {
    const auto first = stored(append(status_event("event.n1", "stream.desktop.chain")).value());
    EXPECT_EQ(first.stream_sequence, 1);
    EXPECT_FALSE(first.integrity.previous_event_hash.has_value());
    // Brings the stream to seven rows, so the eighth must link to the newest event and not to the
    // first.
    for (int i = 2; i <= 7; ++i) ASSERT_TRUE(append(status_event("event.n" + std::to_string(i), "stream.desktop.chain")));
    const auto seventh = stored("event.n7");

    // The step of 1.5 seconds appears in the event as the whole second 08:00:01: the fraction is
    // dropped, not rounded up to 08:00:02.
    clock_.advance(std::chrono::milliseconds(1500));
    const auto eighth = stored(append(status_event("event.n8", "stream.desktop.chain")).value());
    EXPECT_EQ(eighth.stream_sequence, 8);
    EXPECT_EQ(eighth.integrity.previous_event_hash, seventh.integrity.content_hash);
    EXPECT_EQ(eighth.occurred_at, "2026-03-01T08:00:01Z");
    // occurred_at, the hlc wall time and the ledger's received_at must be one instant. Reading the
    // clock separately for each could put them in different seconds.
    EXPECT_EQ(eighth.hlc.wall_time, eighth.occurred_at);
    EXPECT_EQ(eighth.hlc.counter, 0);
    EXPECT_EQ(eighth.hlc.node_id, identity_.device_id);
    EXPECT_EQ(eighth.origin, (ContinuityOrigin{"account.42", "orvel", identity_.device_id, identity_.runtime_id}));
    EXPECT_EQ(db().query_scalar<std::string>("SELECT received_at FROM ombrel_continuity_ledger WHERE event_id = ?1",
                                             "event.n8")
                  .value(),
              eighth.occurred_at);
}

// The append itself refuses 1001 bytes and does not shorten them. Cutting to 1000 is done by the
// status function built on it, so a direct caller has to keep the bound.
TEST_F(PellionAppend, OverBoundPayloadIsRefusedAndNothingIsAppended) {
    EXPECT_EQ(append(status_event("event.long", "stream.desktop.one", std::string(1001, 's'))).error(),
              "Continuity Pellion payload.data.summary exceeds its limit");
    EXPECT_EQ(rows("stream.desktop.one"), 0);
}

// Python's json and the cryptography package check the stored event on their own.
TEST_F(PellionAppend, SignatureVerifiesWithAnIndependentVerifier) {
    const auto envelope = stored(append(status_event("event.signed")).value());
    testing::TempFolder folder;
    const auto envelope_path = (folder.path() / "envelope.json").string();
    const auto tampered_path = (folder.path() / "tampered.json").string();
    const auto script_path = (folder.path() / "verify.py").string();
    // Binary mode keeps the bytes as they were serialized. The stream is a temporary, so the file
    // is flushed and closed at the end of the statement, before the script opens it.
    std::ofstream(envelope_path, std::ios::binary) << ContinuityEventEnvelope_to_json_string(envelope).value();
    auto tampered = envelope;
    // Changes one letter of the summary and leaves the stored hash and signature as they were.
    tampered.payload.data["summary"] = "Queuee";
    std::ofstream(tampered_path, std::ios::binary) << ContinuityEventEnvelope_to_json_string(tampered).value();
    // The script takes the envelope path and the public key. The content hash covers the envelope
    // without signature and integrity, and a mismatch exits with 2. The signature covers the
    // envelope without signature but with integrity, so it also protects the chain link; a failure
    // there exits with 1. Both use JSON with sorted keys and no spaces, in UTF-8. b64 restores the
    // padding: 43 characters get one '=', since -43 % 4 is 1.
    std::ofstream(script_path) << R"(import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
def b64(text):
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))
envelope = json.load(open(sys.argv[1], encoding='utf-8'))
key = Ed25519PublicKey.from_public_bytes(b64(sys.argv[2]))
signature = envelope.pop('signature')
hashed = dict(envelope)
del hashed['integrity']
canon = lambda value: json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
if hashlib.sha256(canon(hashed)).hexdigest() != envelope['integrity']['contentHash']:
    sys.exit(2)
try:
    key.verify(b64(signature['value']), canon(envelope))
except Exception:
    sys.exit(1)
)";
    EXPECT_EQ(testing::run_program({"python3", script_path, envelope_path, identity_.public_key.value}), 0);
    EXPECT_NE(testing::run_program({"python3", script_path, tampered_path, identity_.public_key.value}), 0);
}

class PellionStatus : public PellionAppend {
protected:
    // The order matters: the base opens the workspace, then the phone's request goes into the
    // ledger, and the turn row is written last because it names that request's event id.
    void SetUp() override {
        PellionAppend::SetUp();
        request_ = store_phone_event(testing::pellion_turn_request());
        insert_turn_row("request.demo", request_.event_id);
    }

    void insert_turn_row(std::string_view request_id, std::string_view request_event_id) {
        // All turns of the fixture share one activation, so OR IGNORE lets a test insert a second
        // turn. The lifecycle id is built as 'lifecycle.' plus the request id, which is what
        // turn() produces as well.
        ASSERT_TRUE(db().execute("INSERT OR IGNORE INTO pellion_activations (owner_account_ref, activation_id, "
                                 "conversation_id, request_event_id, canonical_content_hash, "
                                 "source_event_content_hash, source_device_id, trusted_session_id, trust_id, "
                                 "trust_revision, account_generation, native_watermark_sequence, "
                                 "overwatch_watermark_sequence, selected_receipt_refs_json, redaction_count, status, "
                                 "requested_at, updated_at) VALUES ('account.42', 'activation.demo', "
                                 "'conversation.demo', 'event.activation', 'h', 'h', 'device.phone', "
                                 "'session.phone', 'trust.phone', 1, 1, 0, 0, '[]', 0, 'accepted', 'now', 'now')")
                        .has_value());
        ASSERT_TRUE(db().run("INSERT INTO pellion_remote_turns (owner_account_ref, request_id, request_event_id, "
                             "request_content_hash, request_revision, conversation_id, message_id, orvel_session_id, "
                             "activation_id, lifecycle_id, state, protected_request_json, source_device_id, "
                             "trusted_session_id, trust_id, trust_revision, account_generation, queued_at, "
                             "updated_at) VALUES ('account.42', ?1, ?2, 'h', 1, 'conversation.demo', 'message.one', "
                             "'session.desk', 'activation.demo', 'lifecycle.' || ?1, 'queued', 'sealed', "
                             "'device.phone', 'session.phone', 'trust.phone', 1, 1, 'now', 'now')",
                             request_id, request_event_id)
                        .has_value());
    }

    PellionTurnIdentity turn(std::string request_id = "request.demo") {
        return PellionTurnIdentity{request_id, "conversation.demo", "lifecycle." + request_id};
    }

    // A default identity has an empty request id, which selects the turn written by SetUp.
    Result<std::string> status(std::string_view status, std::string_view summary, PellionTurnIdentity which = {}) {
        if (which.request_id.empty()) which = turn();
        return append_pellion_turn_status_event(db(), author(), which, std::nullopt, status, summary);
    }

    // There are two ways to get no id: an error in the outer result, or success with an empty
    // optional when the milestone is valid but not taken now.
    Result<std::optional<std::string>> milestone(std::string_view name) {
        return append_pellion_turn_milestone_event(db(), author(), turn(), name, std::string("runtime.pellion.codex"),
                                                   std::string("model.one"));
    }

    ContinuityEventEnvelope request_;
};

TEST_F(PellionStatus, EachStatusOnceOnTheRequestStreamWithItsRevision) {
    struct Case {
        std::string_view status;
        std::int64_t revision;
    };
    // The revision follows the stage: queued is 1, running is 2, and the other five statuses share
    // 3, blocked included.
    constexpr Case cases[] = {{"queued", 1},  {"running", 2},   {"blocked", 3},   {"failed", 3},
                              {"completed", 3}, {"cancelled", 3}, {"interrupted_by_restart", 3}};
    for (const auto& c : cases) {
        // The value returned is the receipt id, not the event id. Both derive from account,
        // request and status, so sending the same status again gives the same receipt and adds no
        // row.
        const auto receipt = status(c.status, "Summary").value();
        EXPECT_EQ(receipt, pellion_turn_status_receipt_id("account.42", "request.demo", c.status));
        EXPECT_EQ(status(c.status, "Summary").value(), receipt) << c.status;
        const auto event = stored(pellion_turn_status_event_id("account.42", "request.demo", c.status));
        EXPECT_EQ(event.revision, c.revision) << c.status;
        EXPECT_EQ(event.stream_id, kPellionPhoneStream) << c.status;
        EXPECT_EQ(event.entity_id, "lifecycle.request.demo");
        EXPECT_EQ(event.payload.data["runtimeId"], identity_.runtime_id);
        EXPECT_EQ(event.payload.data["receiptId"], receipt);
        EXPECT_FALSE(event.payload.data.contains("modelId"));
    }
    EXPECT_EQ(rows(kPellionPhoneStream), 8);  // the request and one event per status
    // The summary is not part of the derived event id, so another summary meets the stored event
    // and is refused as changed content.
    EXPECT_EQ(status("queued", "Another summary").error(), kPellionIdentityChanged);
}

TEST_F(PellionStatus, SummariesAreCutToBytesAndAnEmptyOneIsRefused) {
    ASSERT_TRUE(status("blocked", std::string(1500, 'a')));
    EXPECT_EQ(stored(pellion_turn_status_event_id("account.42", "request.demo", "blocked")).payload.data["summary"],
              std::string(1000, 'a'));
    std::string euros;
    // Each euro sign is three bytes, 1800 in all. A cut at exactly 1000 bytes would split a
    // character, so the text ends after 333 signs, at 999 bytes, and stays valid UTF-8.
    for (int i = 0; i < 600; ++i) euros += "\xE2\x82\xAC";
    ASSERT_TRUE(status("failed", euros));
    EXPECT_EQ(stored(pellion_turn_status_event_id("account.42", "request.demo", "failed"))
                  .payload.data["summary"]
                  .get<std::string>()
                  .size(),
              999u);
    EXPECT_EQ(status("cancelled", "").error(), "Continuity Pellion requires payload.data.summary");
}

TEST_F(PellionStatus, NeedsTheTurnAndItsRequestEvent) {
    EXPECT_EQ(status("queued", "Queued", turn("request.unknown")).error(),
              "Pellion lifecycle request stream is unavailable");
    // Here the turn row exists but names an event that is not in the ledger. The stream comes from
    // that event, so the row alone is not enough.
    insert_turn_row("request.orphan", "event.never.stored");
    EXPECT_EQ(status("queued", "Queued", turn("request.orphan")).error(),
              "Pellion lifecycle request stream is unavailable");
    EXPECT_EQ(rows(kPellionPhoneStream), 1);
}

TEST_F(PellionStatus, MilestonesAreBoundedAndSpacedBySeconds) {
    const auto accepted = milestone("accepted").value();
    ASSERT_TRUE(accepted.has_value());
    const auto progress = pellion_progress_stream_id("account.42", "request.demo");
    EXPECT_EQ(stored(*accepted).stream_id, progress);

    // At 999 milliseconds after the accepted milestone a new one is passed over. That is a success
    // with no id, so callers must not treat it as a failure.
    clock_.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(milestone("work_started").value(), std::nullopt);
    // A stored milestone is re-sent within the second: its id, no second row.
    EXPECT_EQ(milestone("accepted").value(), accepted);
    // Completes exactly 1000 milliseconds, which is enough. The re-send just before did not
    // restart the wait.
    clock_.advance(std::chrono::milliseconds(1));
    const auto started = milestone("work_started").value();
    ASSERT_TRUE(started.has_value());
    const auto started_event = stored(*started);
    EXPECT_EQ(started_event.stream_sequence, 2);
    EXPECT_EQ(started_event.revision, 2);
    EXPECT_EQ(started_event.payload.data["sequence"], 2);
    EXPECT_EQ(started_event.payload.data["label"], "Work started");
    // A milestone carries the runtime id given by the caller, where a status event carries the
    // author's own runtime id.
    EXPECT_EQ(started_event.payload.data["runtimeId"], "runtime.pellion.codex");

    clock_.advance(std::chrono::seconds(1));
    const auto done = stored(milestone("done").value().value());
    EXPECT_EQ(done.revision, 3);
    EXPECT_EQ(done.payload.data["label"], "Work completed");
    // A fourth stored milestone of the request, then nothing new is taken.
    clock_.advance(std::chrono::seconds(1));
    // Goes through the plain append, which applies neither the spacing nor the limit of the
    // milestone function. It reuses the accepted data and gives it an id of its own to make the
    // fourth row.
    auto extra = PellionEventAppend{.stream_id = progress,
                                    .event_id = "event.extra.milestone",
                                    .entity_id = "milestone.extra",
                                    .correlation_id = "request.demo",
                                    .causation_id = "request.demo",
                                    .event_type = "pellion.turn.milestone",
                                    .revision = 3,
                                    .data = stored(*accepted).payload.data};
    extra.data["milestoneId"] = "milestone.extra";
    ASSERT_TRUE(append_pellion_continuity_event(db(), author(), extra));
    // Another full second passes, so spacing cannot be why "failed" is passed over; the four
    // stored milestones are.
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(milestone("failed").value(), std::nullopt);

    // An unknown name is an error even though the limit is already reached, so the vocabulary is
    // checked before the limit.
    EXPECT_EQ(milestone("started").error(), "Pellion progress milestone is not in the bounded vocabulary");
}

TEST_F(PellionStatus, FailedMilestoneAndAChangedAuthority) {
    const auto failed = stored(milestone("failed").value().value());
    EXPECT_EQ(failed.revision, 3);
    EXPECT_EQ(failed.payload.data["label"], "Work stopped");
    // Another account signs in, while the turn and the events belong to account.42. The milestone
    // then ends in an error, not in the empty result used for spacing.
    workspace_.sign_in(43);
    EXPECT_EQ(milestone("done").error(), kAccountAuthorityChangedRetry);
}

}  // namespace
}  // namespace orvel
