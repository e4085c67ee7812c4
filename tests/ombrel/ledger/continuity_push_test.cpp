/*
 * Drives the continuity push handler and the helpers around it against a real SQLite workspace,
 * checking returned receipts, exact error texts and row counts in the ledger, conflict, gap,
 * receipt and idempotency tables. Most tests build a signed push body as JSON, alter one part,
 * decode it and hand it to the fixture's handler with an idempotency key. The outcome then depends
 * on what the stream and the key already hold, so the order of pushes within a test matters. Later
 * tests without the fixture check the settled statuses, the request hash, the domain rules and the
 * credential-name screen on their own.
 */
#include "ombrel/ledger/continuity_push_handling.h"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "account/account_authority.h"
#include "continuity_push_fixture.h"
#include "core/canonical_json.h"
#include "core/database.h"
#include "core/json.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/ledger/continuity_domain_rules.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"
#include "ombrel/ledger/push_idempotency.h"
#include "ombrel/ledger/pushed_envelope_validation.h"
#include "ombrel/phone_client.h"

namespace orvel {
namespace {

using testing::ContinuityPushHandling;
using testing::kPhoneStream;

// Covers the life of one key: the first push appends, an identical push returns the saved receipt,
// and a different push under that key is refused. The key is tied to a hash of the request, which
// is how the last two are told apart.
TEST_F(ContinuityPushHandling, HundredSignedEventsAppendOnceAndReplayByKey) {
    const auto push = decode(push_body("request.one", 100));
    const auto receipt = handle(push);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "accepted");
    EXPECT_EQ(receipt->accepted_event_ids.size(), 100u);
    // Accepted ids are listed in push order, so the front one is sequence 1 of the hundred.
    EXPECT_EQ(receipt->accepted_event_ids.front(), "evt.phone.request.one.1");
    EXPECT_TRUE(receipt->receipt_id.starts_with("receipt.continuity."));
    // The prefix "receipt.continuity." is 19 characters long, which leaves 24 for the part that
    // differs between receipts.
    EXPECT_EQ(receipt->receipt_id.size(), 19u + 24u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 100);
    // The stored position of the stream has to move with the ledger: 100 events from sequence 1
    // leave it at 100, and a following push must start at 101.
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), kPhoneStream).value(), 100);

    // The same push and key again: the saved receipt, nothing appended.
    clock_.advance(std::chrono::minutes(5));
    // The clock has moved by five minutes, so a receipt built afresh would carry a later
    // created_at. Equality with the first receipt therefore points to the saved one being
    // returned.
    const auto again = handle(push);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *receipt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), 1);

    // One changed occurredAt, signed again by the phone, under the same key.
    auto changed_body = push_body("request.one", 100);
    // Builds a one-event push with a different occurredAt, so that its event has the same id and
    // sequence as event 1 of the large push but other signed content. Swapping it in changes the
    // request hash while the request id and the other 99 events stay as they were.
    auto single = push_body("request.one", 1, "2026-03-01T07:59:01Z");
    changed_body["events"][0] = single["events"][0];
    const auto reused = handle(decode(changed_body));
    // The key check has to answer before the ledger does. Otherwise the altered event 1 would come
    // back as a conflict in a receipt instead of a refusal.
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "Continuity idempotency key was reused with a different request hash");

    // The stored receipt is sealed under the device and key.
    const auto stored = db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_idempotency");
    // Only the prefix is compared, since it is enough to show that the column holds sealed text
    // and not the receipt's JSON.
    EXPECT_TRUE(stored.value().starts_with("orvel-field:v3:"));
}

// Reruns the fixture with the other supported signature algorithm. Overriding one virtual method
// is the whole difference; the session, the push builder and the handler calls are inherited.
class ContinuityPushHandlingEs256 : public ContinuityPushHandling {
protected:
    std::string algorithm() const override { return "ES256"; }
};

TEST_F(ContinuityPushHandlingEs256, AcceptsDerSignedEvents) {
    const auto receipt = handle(decode(push_body("request.es", 3)));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->accepted_event_ids.size(), 3u);
}

// Table of single refusals, each made from a fresh copy of one valid two-event body. Cases that
// carry two faults pin the order of the checks: the expected text belongs to the check that must
// run first. Reordering checks in the handler can break these cases even when the same pushes are
// still refused.
TEST_F(ContinuityPushHandling, RefusalsComeInCheckOrderAndWriteNothing) {
    const auto body = push_body("request.one", 2);
    struct Case {
        const char* name;
        // Edits the JSON in place before it is decoded. The key cases leave the body alone,
        // because the key travels beside the push and not in it.
        std::function<void(nlohmann::json&)> change;
        std::string key;
        std::string error;
    };
    // One byte over the limit of 256; the longest permitted key is tried after the table.
    const std::string long_key(257, 'k');
    const Case cases[] = {
        {"account not canonical", [](auto& b) { b["accountRef"] = "account.042"; }, "idem.one",
         "account authority reference is not canonical"},
        {"another account before the header",
         [](auto& b) {
             // "account.7" is well formed, so it gets past the canonical check that "account.042"
             // fails and reaches the ownership check. The unsupported version set next would give
             // its own error if the header were checked first.
             b["accountRef"] = "account.7";
             b["version"] = 2;
         },
         "idem.one", "account_authority_denied: request belongs to another account"},
        {"version", [](auto& b) { b["version"] = 2; }, "idem.one", "Unsupported continuity protocol version"},
        {"message type", [](auto& b) { b["messageType"] = "pull"; }, "idem.one", "Expected continuity push message"},
        {"request id", [](auto& b) { b["requestId"] = "Request.one"; }, "idem.one",
         "Continuity requestId is not a contract identifier"},
        {"source device",
         [](auto& b) { b["sourceDeviceId"] = "device.phone.two"; },
         "idem.one", "Continuity push sourceDeviceId does not match the session-bound trusted device"},
        {"empty key", [](auto&) {}, "", "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"blank key", [](auto&) {}, "   ", "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"257-byte key", [](auto&) {}, long_key, "Continuity Idempotency-Key must be between 1 and 256 bytes"},
        {"no events", [](auto& b) { b["events"] = nlohmann::json::array(); }, "idem.one",
         "Continuity push must contain between 1 and 1000 events"},
        {"1001 events",
         [](auto& b) {
             while (b["events"].size() < 1001) b["events"].push_back(b["events"][0]);
         },
         "idem.one", "Continuity push must contain between 1 and 1000 events"},
        {"base cursor of another stream",
         [](auto& b) {
             // The cursor has its full set of members, so it decodes and the refusal comes from
             // comparing its streamId with the push's.
             b["baseCursor"] = {{"streamId", "stream.other"}, {"lastSequence", 0}, {"lastEventId", nullptr},
                                {"lastHlc", nullptr}, {"opaque", "cursor_0123456789"}};
         },
         "idem.one", "Continuity push baseCursor streamId does not match push streamId"},
        {"event of another account", [](auto& b) { b["events"][1]["origin"]["accountRef"] = "account.7"; },
         "idem.one", "account_authority_denied: request belongs to another account"},
        {"stream mismatch before a bad hash",
         [](auto& b) {
             // Two faults in one event: a foreign stream and a hash that does not fit the payload.
             // The stream error is expected, so the envelope comparison has to come before the
             // content hash is verified.
             b["events"][0]["streamId"] = "stream.other";
             // Sixty-four lower-case hex digits have the right shape for a SHA-256, so this value
             // could only fail by not matching the payload, not by its format.
             b["events"][0]["integrity"]["contentHash"] = std::string(64, 'f');
         },
         "idem.one", "Continuity event stream or origin device does not match the session-bound push envelope"},
        {"payload entity", [](auto& b) { b["events"][0]["payload"]["entityId"] = "project.other"; }, "idem.one",
         "Continuity payload entityId does not match the event entityId"},
        {"sequence 0", [](auto& b) { b["events"][0]["streamSequence"] = 0; }, "idem.one",
         "Continuity event sequence, revision, and HLC counter must be positive"},
        {"product", [](auto& b) { b["events"][0]["origin"]["product"] = "Orvel"; }, "idem.one",
         "Continuity event origin product must be orvel or ombrel"},
        {"upper-case hash",
         [](auto& b) {
             // The word template is required because b is an auto& parameter, which makes the type
             // of this expression dependent; without it the < after get would be parsed as
             // less-than.
             auto hash = b["events"][0]["integrity"]["contentHash"].template get<std::string>();
             // Digits pass through toupper unchanged, so the text still spells the same hash
             // value. The case shows that the format check accepts lower-case hex only and does
             // not normalise.
             for (auto& c : hash) c = static_cast<char>(std::toupper(c));
             b["events"][0]["integrity"]["contentHash"] = hash;
         },
         "idem.one", "Continuity event integrity must use a SHA-256 contentHash"},
        {"lower-case algorithm", [](auto& b) { b["events"][0]["signature"]["algorithm"] = "ed25519"; }, "idem.one",
         "Continuity event signature metadata must declare Ed25519 or ES256"},
        {"data changed after signing", [](auto& b) { b["events"][1]["payload"]["data"]["title"] = "Changed"; },
         "idem.one", "Continuity event contentHash does not match canonical payload bytes"},
        {"blob without accountRef", [](auto& b) { b["blobs"]["manifests"] = {{{"blobId", "blob.one"}}}; },
         "idem.one", "Continuity blob envelope requires accountRef"},
        {"chunk with a numeric accountRef", [](auto& b) { b["blobs"]["chunks"] = {{{"accountRef", 42}}}; },
         "idem.one", "Continuity blob envelope requires accountRef"},
    };
    // Decoding happens after the change, so the altered JSON still has to decode; the refusals
    // under test come from the handler. A case that is wrongly accepted ends the test at once,
    // because its rows would disturb the cases after it.
    for (const auto& c : cases) {
        auto changed = body;
        c.change(changed);
        const auto refused = handle(decode(changed), c.key);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    // Counted once after the loop, so a row left behind by any one of the refusals would show
    // here.
    EXPECT_EQ(written_rows(), 0);

    // A valid 256-byte key passes, and so does a push of 1000 events; a session
    // with a blank proof does not.
    EXPECT_TRUE(handle(decode(body), std::string(256, 'k')));
    // The two events of body were appended just above under the 256-byte key. This push has to
    // carry on from there: it starts at sequence 3, names the content hash of event 2 as its
    // predecessor, and runs to sequence 1002. A different start or hash would not continue the
    // stream.
    const auto thousand = handle(decode(push_body("request.thousand", 1000, "2026-03-01T07:59:00Z", 3,
                                                  body["events"][1]["integrity"]["contentHash"].get<std::string>())),
                                 "idem.thousand");
    ASSERT_TRUE(thousand) << thousand.error();
    EXPECT_EQ(thousand->accepted_event_ids.size(), 1000u);
    // The session is copied so that only the proof differs; a proof made of spaces must count as
    // missing, just as a blank key does.
    auto blank_proof = kSession;
    blank_proof.proof = "   ";
    EXPECT_EQ(handle(db(), decode(body), "idem.two", nullptr, blank_proof).error(),
              "Continuity request authentication requires a device-bound Ed25519 or ES256 proof");
    // The capital S is what breaks the identifier, the same rule that refuses "Request.one" in the
    // table.
    auto upper_session = kSession;
    upper_session.session_id = "Sess.x";
    EXPECT_EQ(handle(db(), decode(body), "idem.two", nullptr, upper_session).error(),
              "Continuity sessionId is not a contract identifier");

    // An authority that moved since the request began is reported before any other check.
    const auto stale = capture_account_authority(db()).value();
    {
        // The revision is advanced and committed after the snapshot above was captured, which
        // leaves that snapshot one step behind. The block closes the transaction before the
        // handler is called on the same connection.
        auto transaction = db::Transaction::immediate(db()).value();
        ASSERT_TRUE(advance_account_authority_revision(db()));
        ASSERT_TRUE(transaction.commit());
    }
    // Both the version and the account reference are refused by themselves in the table above.
    // Putting them together with the old snapshot shows that the authority comparison comes ahead
    // of either.
    auto bad_header = body;
    bad_header["version"] = 2;
    bad_header["accountRef"] = "account.042";
    // Calls the handler directly in order to pass the stale snapshot, which the fixture's shorter
    // call used elsewhere does not take.
    EXPECT_EQ(handle_continuity_push(db(), data_keys_, decode(bad_header), kSession, *verifier_, "idem.three", stale,
                                     clock_)
                  .error(),
              "account_authority_changed: retry under the current account");
}

// The second key has the same algorithm and key id as the phone's but different key material. The
// comparisons of algorithm and id therefore pass, and only the cryptographic check can refuse the
// event.
TEST_F(ContinuityPushHandling, EventsSignedByAnotherKeyAreRefused) {
    const auto other = testing::phone_key("Ed25519", "key.phone.one");
    // The members are filled by position from the key's JSON: algorithm, key id, value,
    // thumbprint. Reordering the struct would silently mix them up, since the arguments are all
    // read from untyped JSON.
    SessionKeyContinuityPeerVerifier other_verifier(OmbrelPublicKey{
        other.public_key["algorithm"], other.public_key["keyId"], other.public_key["value"],
        other.public_key["thumbprint"]});
    const auto refused = handle(db(), decode(push_body("request.one", 1)), "idem.one", &other_verifier);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_event_signature: trusted-device event verification failed");
    EXPECT_EQ(written_rows(), 0);
}

// The event check: the session key's algorithm, its id as both the request's
// key id and the paired key's, material that is JSON, then the signature over it.
TEST_F(ContinuityPushHandling, TheSessionKeyVerifierChecksAlgorithmKeyAndSignature) {
    const auto event = decode(push_body("request.one", 1)).events.at(0);
    // Rebuilds the signing payload from the event it is given, so event and payload agree in each
    // call. When an event is altered first, the old signature is the part that no longer fits.
    const auto verify = [this](const ContinuityEventEnvelope& e) {
        return verifier_->verify_event_signature(kSession, e, build_continuity_event_signing_payload(e).value());
    };
    EXPECT_TRUE(verify(event));
    // Each copy changes one field of a valid event. The algorithm and key id are compared before
    // the signature is verified, which is why these two give their own texts and not the general
    // verification failure.
    auto other_algorithm = event;
    other_algorithm.signature.algorithm = "ES256";
    EXPECT_EQ(verify(other_algorithm).error(),
              "invalid_event_signature: event algorithm does not match the trusted session");
    auto other_key = event;
    other_key.signature.key_id = "key.phone.two";
    EXPECT_EQ(verify(other_key).error(), "invalid_event_signature: event key does not match the trusted session");
    // The paired key's id under a request signed with another key id.
    auto other_binding = kSession;
    // Here the event is untouched and the session's paired key id is changed instead. Matching the
    // event against the request's key id alone would let this pass.
    other_binding.device_binding_key_id = "key.phone.two";
    EXPECT_EQ(verifier_->verify_event_signature(other_binding, event, build_continuity_event_signing_payload(event).value())
                  .error(),
              "invalid_event_signature: event key does not match the trusted session");
    // Goes round the lambda, because a payload built from an event would be valid JSON; this one
    // has to be broken by hand.
    EXPECT_EQ(verifier_->verify_event_signature(kSession, event, "{not json").error(),
              "invalid_event_signature: signed event material is not valid JSON");
    // A signature over other content: the check's own text is not the phone's.
    auto changed = event;
    // The algorithm and key id still match and the rebuilt payload is valid JSON, so the call gets
    // as far as the signature, which was made over the original title.
    changed.payload.data["title"] = "Changed";
    EXPECT_EQ(verify(changed).error(), "invalid_event_signature: trusted-device event verification failed");
}

// Checks that a push is all or nothing. Inserts into one table at a time are made to fail, then
// the COMMIT itself, and after each attempt the row counts must be what they were before.
TEST_F(ContinuityPushHandling, AFailedWriteLeavesNoRow) {
    // The first push holds events 1 and 2; the second sends 1 again with other
    // content (a conflict), 2 unchanged and a new 3, so every kind of row is written.
    ASSERT_TRUE(handle(decode(push_body("request.one", 2)), "idem.first"));
    // Taken after the first push, so later comparisons ask whether a refused push added anything,
    // not whether the tables are empty.
    const auto baseline = written_rows();
    auto clash = push_body("request.one", 3);
    // The replacement keeps the id and sequence of event 1 but has another occurredAt, which gives
    // it another content hash and makes it a conflict.
    clash["events"][0] = push_body("request.one", 1, "2026-03-01T07:59:09Z")["events"][0];
    for (std::string_view table : {"ombrel_continuity_ledger", "ombrel_continuity_conflicts",
                                   "ombrel_continuity_idempotency"}) {
        // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction and its
        // earlier statements in place. Rows already inserted for this push disappear only if the
        // handler rolls back, which is what the count below verifies for each table.
        ASSERT_TRUE(db().execute(fmt::format("CREATE TRIGGER boom BEFORE INSERT ON {} BEGIN SELECT "
                                             "RAISE(ABORT, 'boom'); END",
                                             table)));
        const auto refused = handle(decode(clash), "idem.second");
        ASSERT_FALSE(refused) << table;
        EXPECT_NE(refused.error().find("boom"), std::string::npos) << refused.error();
        EXPECT_EQ(written_rows(), baseline) << table;
        // The trigger name is reused by the next round, so the CREATE there would fail if this one
        // were still present.
        ASSERT_TRUE(db().execute("DROP TRIGGER boom"));
    }

    // A COMMIT that fails is rolled back and gives no receipt.
    sqlite3_commit_hook(db().handle(), [](void*) { return 1; }, nullptr);
    const auto vetoed = handle(decode(clash), "idem.second");
    // The hook belongs to the connection, so it has to be removed before the later push can
    // commit.
    sqlite3_commit_hook(db().handle(), nullptr, nullptr);
    ASSERT_FALSE(vetoed);
    EXPECT_TRUE(vetoed.error().starts_with("Unable to commit continuity append: ")) << vetoed.error();
    EXPECT_EQ(written_rows(), baseline);
    // The same push under the same key as the four failed attempts. It is processed in full, which
    // shows that none of them left the key or part of the result behind: event 3 is accepted and
    // event 1 is the one conflict.
    const auto after = handle(decode(clash), "idem.second");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->accepted_event_ids.size(), 1u);
    EXPECT_EQ(after->conflicts.size(), 1u);

    // A push that stops at a gap writes its gap row and its receipt, and no key.
    const auto held = written_rows();
    // Receipt rows are counted on their own beside written_rows(), since a push that stops at a
    // gap is expected to write one.
    const auto receipts = count("SELECT COUNT(*) FROM ombrel_continuity_receipts");
    // The stream now ends at sequence 3 and this event claims 9, so 4 to 8 are absent and the push
    // stops at a gap.
    auto gapped = push_body("request.one", 1, "2026-03-01T07:59:00Z", 9, std::string(64, 'a'));
    for (std::string_view table : {"ombrel_continuity_gaps", "ombrel_continuity_receipts"}) {
        ASSERT_TRUE(db().execute(fmt::format("CREATE TRIGGER boom BEFORE INSERT ON {} BEGIN SELECT "
                                             "RAISE(ABORT, 'boom'); END",
                                             table)));
        const auto refused = handle(decode(gapped), "idem.gapped");
        ASSERT_FALSE(refused) << table;
        EXPECT_NE(refused.error().find("boom"), std::string::npos) << refused.error();
        EXPECT_EQ(written_rows(), held) << table;
        EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts"), receipts) << table;
        ASSERT_TRUE(db().execute("DROP TRIGGER boom"));
    }
    // A gap is an ordinary outcome and not an error: the call succeeds and the status says what
    // happened. The same key can be used after the two failed attempts.
    const auto gap = handle(decode(gapped), "idem.gapped");
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(gap->status, "gap-detected");
    // Exactly one row, so the attempts stopped by the triggers left no gap behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_gaps"), 1);
}

// One push can mix outcomes, and the receipt sorts its events into replayed, accepted and
// conflicting. A conflict on event 1 does not stop the events after it.
TEST_F(ContinuityPushHandling, HeldEventsReplayAndChangedOnesConflict) {
    const auto first = push_body("request.one", 2);
    ASSERT_TRUE(handle(decode(first), "idem.first"));
    auto second = push_body("request.one", 3);  // events 1 and 2 again, then 3
    auto changed = push_body("request.one", 1, "2026-03-01T07:59:09Z");
    // Only event 1 is replaced. Event 2 still names the hash of the original event 1, the one the
    // ledger holds, so the chain stays unbroken from there on.
    second["events"][0] = changed["events"][0];
    // Event 1 now differs in content; event 2 is the held one; event 3 links to 2.
    const auto receipt = handle(decode(second), "idem.second");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "accepted-with-conflicts");
    EXPECT_EQ(receipt->replayed_event_ids, (std::vector<std::string>{"evt.phone.request.one.2"}));
    EXPECT_EQ(receipt->accepted_event_ids, (std::vector<std::string>{"evt.phone.request.one.3"}));
    ASSERT_EQ(receipt->conflicts.size(), 1u);
    // The rule names the test that failed: the event id is already held, but under a different
    // content hash.
    EXPECT_EQ(receipt->conflicts[0].rule, "event-id-hash-mismatch");
    EXPECT_EQ(receipt->conflicts[0].detail["rejected"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conflicts"), 1);
}

// A receipt is stored under its key only when repeating the push could not usefully end otherwise.
// Conflicts are left open, so a client can retry with the same key and be evaluated again.
TEST_F(ContinuityPushHandling, OnlySettledOutcomesKeepTheirReceiptUnderTheKey) {
    ASSERT_TRUE(handle(decode(push_body("request.one", 2)), "idem.first"));
    auto clash = push_body("request.one", 1, "2026-03-01T07:59:09Z");  // event 1 with other content
    // The first push already stored one key, so the checks below compare against this count and
    // not against fixed numbers.
    const auto keys_before = count("SELECT COUNT(*) FROM ombrel_continuity_idempotency");

    // Only a conflict: no receipt is kept, so the retry under the key runs again.
    const auto conflict = handle(decode(clash), "idem.clash");
    ASSERT_TRUE(conflict) << conflict.error();
    EXPECT_EQ(conflict->status, "conflict");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), keys_before);
    // Moving the clock makes a rerun visible: a saved receipt would come back with the old
    // created_at, a new one carries the later time.
    clock_.advance(std::chrono::minutes(1));
    const auto retried = handle(decode(clash), "idem.clash");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->status, "conflict");
    EXPECT_NE(retried->created_at, conflict->created_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), keys_before);

    // Replayed and accepted-with-conflicts are kept, each under its own key.
    const auto replayed = handle(decode(push_body("request.one", 2)), "idem.replayed");
    // Both events are already held with the same hashes, so a new key appends nothing and the
    // status is "replayed". That outcome is final, and its receipt is kept.
    ASSERT_TRUE(replayed) << replayed.error();
    EXPECT_EQ(replayed->status, "replayed");
    // Event 1 conflicts, event 2 is held and event 3 is new. One accepted event is enough to
    // settle the push in spite of the conflict.
    auto mixed = push_body("request.one", 3);
    mixed["events"][0] = clash["events"][0];
    const auto accepted_with_conflicts = handle(decode(mixed), "idem.mixed");
    ASSERT_TRUE(accepted_with_conflicts) << accepted_with_conflicts.error();
    EXPECT_EQ(accepted_with_conflicts->status, "accepted-with-conflicts");
    // The two added rows are idem.replayed and idem.mixed; idem.clash has none even after two
    // attempts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), keys_before + 2);
}

TEST_F(ContinuityPushHandling, AnUnsettledSavedReceiptFreesItsKey) {
    // A receipt saved under the key by an older release for a gap: the key is
    // freed on the next push with it, which is appended.
    const auto push = decode(push_body("request.one", 2));
    // Only the status and the identifying fields are set. The status is what makes the handler
    // discard this receipt and not return it.
    ContinuityAppendReceipt gap;
    gap.status = "gap-detected";
    gap.trusted_device_id = "device.phone.one";
    gap.request_id = "request.one";
    // Saved with the request hash of the very push that follows. A different hash would test key
    // reuse instead, so the unsettled status is left as the only reason to free the key.
    ASSERT_TRUE(save_push_idempotency_receipt(db(), data_keys_, "account.42", "device.phone.one", "idem.gap",
                                              compute_continuity_push_request_hash(push).value(),
                                              ContinuityAppendReceipt_write_json(gap).value(), "2026-03-01T07:00:00Z"));
    const auto receipt = handle(push, "idem.gap");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "accepted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 2);
    // The row was saved with 07:00 and is now found with 08:00, the fixture clock's time. The old
    // record was therefore replaced, not kept beside a new append.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency WHERE idempotency_key = 'idem.gap' AND "
                    "created_at = '2026-03-01T08:00:00Z'"),
              1);
}

// The hash is computed from the decoded push, not from the bytes received. A client may format its
// JSON differently on a retry and still match its key.
TEST_F(ContinuityPushHandling, TheRequestHashIgnoresMemberOrderWhiteSpaceAndUnknownMembers) {
    const auto body = push_body("request.one", 2);
    const auto hash = compute_continuity_push_request_hash(decode(body)).value();
    // The same push written with every object's members reversed, indented, and one member of its own.
    std::function<nlohmann::ordered_json(const nlohmann::json&)> reversed = [&](const nlohmann::json& value) {
        // Array order is kept, because the order of events is part of the push; only the order of
        // object members carries no meaning.
        if (value.is_array()) {
            auto array = nlohmann::ordered_json::array();
            for (const auto& item : value) array.push_back(reversed(item));
            return array;
        }
        // Numbers, strings, booleans and null end the recursion and are converted as they are.
        if (!value.is_object()) return nlohmann::ordered_json(value);
        auto object = nlohmann::ordered_json::object();
        std::vector<std::string> names;
        // nlohmann::json iterates its members sorted by name, so the names are gathered first and
        // then walked backwards: n, title becomes title, n. The result must be ordered_json, since
        // plain json would sort the members again.
        for (const auto& [name, member] : value.items()) names.push_back(name);
        for (auto name = names.rbegin(); name != names.rend(); ++name) object[*name] = reversed(value[*name]);
        return object;
    };
    auto rewritten = reversed(body);
    // Decoding drops a member the push type does not know, so it cannot reach the hash.
    rewritten["note"] = "not part of the push";
    const auto reread = ContinuityPush_deserialize_from_str(rewritten.dump(4));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(compute_continuity_push_request_hash(*reread).value(), hash);
    // A push with another request id must hash differently; without this, a constant hash would
    // pass the comparison above.
    EXPECT_NE(compute_continuity_push_request_hash(decode(push_body("request.two", 2))).value(), hash);
}

// The match is exact. "Accepted" with a capital and the empty status both count as unsettled, so a
// receipt with an unrecognised status is not replayed.
TEST(ContinuityReceiptRecords, SettledStatusesAreTheOnesWhoseReceiptIsKept) {
    struct Case {
        std::string_view status;
        bool settled;
    };
    constexpr Case cases[] = {{"accepted", true},  {"replayed", true}, {"accepted-with-conflicts", true},
                              {"conflict", false}, {"gap-detected", false}, {"Accepted", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_settled_continuity_append_status(c.status), c.settled) << c.status;
}

TEST(ContinuityPushRequestHash, IsTheSha256OfTheCanonicalPush) {
    // Golden: python3 json.dumps(sort_keys=True, separators=(',', ':'), ensure_ascii=False) of this text.
    const auto push = ContinuityPush_deserialize_from_str(
        R"json({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"push","accountRef":"account.42","requestId":"request.pinned","sourceDeviceId":"device.phone.one","streamId":"stream.continuity.primary.device.phone.one","baseCursor":null,"events":[{"eventId":"evt.pinned.1","streamId":"stream.continuity.primary.device.phone.one","streamSequence":1,"hlc":{"wallTime":"2026-03-01T07:59:00Z","counter":1,"nodeId":"device.phone.one"},"occurredAt":"2026-03-01T07:59:00Z","entityId":"project.one","revision":1,"tombstone":false,"origin":{"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.phone.one"},"correlationId":"correlation.one","causationId":"causation.one","payload":{"domain":"projects","eventType":"project.upserted","entityId":"project.one","data":{"title":"Caf\u00e9 / plan\n","n":5}},"integrity":{"hashAlgorithm":"sha256","contentHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","previousEventHash":null},"signature":{"algorithm":"Ed25519","keyId":"key.phone.one","value":"c2ln"}}],"blobs":{"manifests":[],"chunks":[]}})json");
    ASSERT_TRUE(push) << push.error();
    EXPECT_EQ(compute_continuity_push_request_hash(*push).value(),
              "c413f8c6f46a1391ca42a2ae9660c8bd5337ed53fcee3348b0cd5f4351f219b7");
}

// The text given to the request signature check and the text behind the stored request hash must
// be the same bytes. If they drifted apart, the key could be bound to something other than what
// the phone signed.
TEST_F(ContinuityPushHandling, TheSignedRequestCheckSeesTheTextTheKeyIsBoundTo) {
    // Passes each call on to the fixture's verifier and keeps the request text. It holds the inner
    // verifier by reference, so that one has to outlive it.
    struct RecordingVerifier final : ContinuityPeerVerifier {
        explicit RecordingVerifier(ContinuityPeerVerifier& inner) : inner(inner) {}
        Status authorize_trusted_session(const TrustedDeviceSession& s) override {
            return inner.authorize_trusted_session(s);
        }
        Status verify_signed_push_request(const TrustedDeviceSession& s, std::string_view text) override {
            // Stored as a string of its own, because a string_view need not stay valid after the
            // call returns.
            texts.emplace_back(text);
            return inner.verify_signed_push_request(s, text);
        }
        Status verify_event_signature(const TrustedDeviceSession& s, const ContinuityEventEnvelope& e,
                                      std::string_view p) override {
            return inner.verify_event_signature(s, e, p);
        }
        ContinuityPeerVerifier& inner;
        std::vector<std::string> texts;
    };
    RecordingVerifier verifier(*verifier_);
    const auto push = decode(push_body("request.one", 3));
    ASSERT_TRUE(handle(db(), push, "idem.one", &verifier));
    // One push means one request check, however many events it carries; the three event checks go
    // through the other method.
    ASSERT_EQ(verifier.texts.size(), 1u);
    EXPECT_EQ(verifier.texts[0], canonical_json_text(ContinuityPush_serialize(push).value()).value());
    // Hashing the recorded text reproduces the stored column, which ties the signature check and
    // the key to one text.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT request_hash FROM ombrel_continuity_idempotency").value(),
              sha256_hex(verifier.texts[0]));
}

// Checks the race between two identical pushes. Looking for the key before the transaction is not
// enough; the push that gets the write lock second must look again and return the first one's
// receipt.
TEST_F(ContinuityPushHandling, TwoThreadsPushingOneKeyGetOneReceipt) {
    const auto push = decode(push_body("request.one", 20));
    // Hold the write lock until both pushes have passed their first look for the
    // key, so both find none and meet again at the transaction.
    auto holder = open_workspace_db(workspace_.root()).value();
    // An immediate transaction takes SQLite's write lock at once, without writing anything. Other
    // connections can still read, so both pushes get through their first look-up and then wait.
    auto lock = db::Transaction::immediate(holder).value();
    std::atomic<int> checked{0};
    // Counts arrivals at the request signature check, which comes after the first look for the
    // key. A count of 2 therefore means that neither push can have found a saved receipt there.
    struct CountingVerifier final : ContinuityPeerVerifier {
        CountingVerifier(ContinuityPeerVerifier& inner, std::atomic<int>& checked) : inner(inner), checked(checked) {}
        Status authorize_trusted_session(const TrustedDeviceSession& s) override {
            return inner.authorize_trusted_session(s);
        }
        Status verify_signed_push_request(const TrustedDeviceSession& s, std::string_view text) override {
            // Counted on arrival, before the check runs, so a push that went on to fail would
            // still release the waiting loop.
            ++checked;
            return inner.verify_signed_push_request(s, text);
        }
        Status verify_event_signature(const TrustedDeviceSession& s, const ContinuityEventEnvelope& e,
                                      std::string_view p) override {
            return inner.verify_event_signature(s, e, p);
        }
        ContinuityPeerVerifier& inner;
        std::atomic<int>& checked;
    };
    // Each slot starts out as a failure, so a thread that never stored its result is reported by
    // the assertion below.
    std::array<Result<ContinuityAppendReceipt>, 2> receipts{fail("not run"), fail("not run")};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The index t is captured by value because the loop variable changes while the threads
        // run. Everything else is shared by reference, and each thread writes only its own slot,
        // so the array needs no lock.
        threads.emplace_back([&, t] {
            // Each thread opens its own connection; on a shared one the pushes would not compete
            // for SQLite's write lock.
            auto connection = open_workspace_db(workspace_.root()).value();
            CountingVerifier verifier(*verifier_, checked);
            receipts[t] = handle(connection, push, "idem.shared", &verifier);
        });
    }
    while (checked.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The counter says that both threads have reached the signature check, not that they are at
    // the transaction. The pause gives them time to get there, which makes a real collision
    // likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ends the holder's transaction, which wrote nothing, and lets one of the waiting pushes take
    // the lock.
    ASSERT_TRUE(lock.rollback());
    // The slots are read only after both joins, which also make the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (const auto& receipt : receipts) ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(*receipts[0], *receipts[1]);
    // Twenty rows and not forty: the second push appended none of its events, and it added no
    // second key row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), 1);
}

// A saved receipt opens only for the device and key it was sealed under. The test also covers
// saving twice under one key and a stored receipt that can no longer be read.
TEST_F(ContinuityPushHandling, SavedReceiptsAreBoundToDeviceAndKey) {
    ASSERT_TRUE(save_push_idempotency_receipt(db(), data_keys_, "account.42", "a:b", "c", "hash", "{}",
                                              "2026-03-01T08:00:00Z"));
    // Joined with a colon, device "a:b" with key "c" and device "a" with key "b:c" both give
    // a:b:c. The two must still be stored and read back as separate records.
    ASSERT_TRUE(save_push_idempotency_receipt(db(), data_keys_, "account.42", "a", "b:c", "hash", "[]",
                                              "2026-03-01T08:00:00Z"));
    EXPECT_EQ(read_push_idempotency_record(db(), data_keys_, "a:b", "c").value()->receipt_json, "{}");
    EXPECT_EQ(read_push_idempotency_record(db(), data_keys_, "a", "b:c").value()->receipt_json, "[]");
    // Same record id, other device: the sealed texts do not open for each other.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_idempotency SET receipt_json = (SELECT receipt_json FROM "
                             "ombrel_continuity_idempotency WHERE trusted_device_id = 'a:b') WHERE "
                             "trusted_device_id = 'a'"));
    // The copied text is intact and was sealed with the same data keys. It fails to open because
    // the device bound into it is "a:b" and not "a".
    EXPECT_EQ(read_push_idempotency_record(db(), data_keys_, "a", "b:c").error(), kContinuityAuthenticationFailed);
    // Saving does not overwrite. The existing row makes the insert fail, so a receipt already
    // given out cannot be replaced unnoticed.
    const auto again = save_push_idempotency_receipt(db(), data_keys_, "account.42", "a", "b:c", "hash", "{}",
                                                     "2026-03-01T08:00:00Z");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("UNIQUE constraint failed"), std::string::npos) << again.error();
    EXPECT_EQ(saved_receipt_read_error("x"), "Unable to read saved continuity receipt: x");

    // A saved receipt that no longer reads fails the replays of its key only.
    const auto push = decode(push_body("request.one", 1));
    ASSERT_TRUE(handle(push, "idem.one"));
    // Built for the same device, key and account as the row it will replace, so the text can be
    // opened and the trouble lies in its content, which is no receipt.
    auto binding = idempotency_receipt_binding("device.phone.one", "idem.one");
    binding.account_ref = "account.42";
    const auto broken = seal_field_at_rest(db(), data_keys_, binding, "not a receipt").value();
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_idempotency SET receipt_json = ?1 WHERE idempotency_key = "
                         "'idem.one'",
                         broken));
    // An unreadable receipt is reported as an error. Treating the key as unused would run the push
    // a second time under a key that has already been answered.
    const auto unreadable = handle(push, "idem.one");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Unable to read saved continuity receipt: ")) << unreadable.error();
    // The device server's early look-up stops on it with the same text.
    const auto looked = lookup_push_idempotency_receipt(db(), data_keys_, "device.phone.one", "idem.one", push);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error(), unreadable.error());
    // The same push under another key reads a different row, so the damage stays with the one key.
    EXPECT_TRUE(handle(push, "idem.other"));
}

// Yes only for the same push under its key from its device; no otherwise, and
// the push handler goes on either way.
TEST_F(ContinuityPushHandling, TheEarlyLookUpAnswersWhetherTheKeyWouldReplay) {
    const auto push = decode(push_body("request.one", 1));
    const auto other = decode(push_body("request.two", 1));
    const auto lookup = [&](std::string_view device, std::string_view key, const ContinuityPush& p) {
        return lookup_push_idempotency_receipt(db(), data_keys_, device, key, p);
    };
    // Comparing with a whole Result<bool> tells a plain no from a failed look-up; a failure would
    // not equal Result<bool>(false).
    EXPECT_EQ(lookup("device.phone.one", "idem.one", push), Result<bool>(false));
    ASSERT_TRUE(handle(push, "idem.one"));
    EXPECT_EQ(lookup("device.phone.one", "idem.one", push), Result<bool>(true));
    // The look-up says no where the handler would refuse the key as reused; it leaves that refusal
    // to the handler.
    EXPECT_EQ(lookup("device.phone.one", "idem.one", other), Result<bool>(false));
    // Keys belong to a device, so the same key and push from another phone find nothing.
    EXPECT_EQ(lookup("device.phone.two", "idem.one", push), Result<bool>(false));
    EXPECT_EQ(lookup("device.phone.one", "idem.two", push), Result<bool>(false));
}

TEST(ContinuityDomainRules, ChecksKnownDomainsOnly) {
    // Builds a bare envelope with the event's entity id, the payload's entity id, the account and
    // the artifact stream already in agreement. A case then names just the part that breaks a
    // rule.
    const auto envelope = [](std::string domain, std::string type, nlohmann::json data, bool tombstone = false,
                             std::string stream = "stream.orvel.artifacts.account.42") {
        ContinuityEventEnvelope e;
        e.stream_id = std::move(stream);
        e.entity_id = "entity.one";
        e.tombstone = tombstone;
        e.origin.account_ref = "account.42";
        e.payload = {std::move(domain), std::move(type), "entity.one", std::move(data)};
        return e;
    };
    const nlohmann::json schedule{{"scheduleId", "entity.one"}, {"title", "t"}, {"rrule", "r"},
                                  {"timeZone", "UTC"},          {"enabled", true}};
    // The text "true" is not a boolean, and the rule asks for the JSON type, not merely for the
    // member to be present.
    auto enabled_text = schedule;
    enabled_text["enabled"] = "true";
    struct Case {
        const char* name;
        ContinuityEventEnvelope e;
        std::string error;
    };
    // An empty error means that the payload passes. Domains match exactly, so "Documents" and
    // "document" are left unchecked, as are event types without a rule. Where a case breaks
    // several rules the first one reports: "transfer title" has a wrong title too, but its
    // conversationId already differs from entity.one.
    const Case cases[] = {
        {"capitalised domain", envelope("Documents", "documents.upserted", nullptr), ""},
        {"singular domain", envelope("document", "documents.upserted", nullptr), ""},
        {"documents data array", envelope("documents", "documents.upserted", nlohmann::json::array()),
         "Continuity documents.upserted requires payload.data.ownerAccountRef"},
        {"empty owner", envelope("documents", "documents.upserted", {{"ownerAccountRef", ""}}),
         "Continuity documents.upserted requires payload.data.ownerAccountRef"},
        {"owner account.0", envelope("folvane", "x", {{"ownerAccountRef", "account.0"}}),
         "artifact owner account ref is invalid"},
        {"owner account.012", envelope("files", "x", {{"ownerAccountRef", "account.012"}}),
         "artifact owner account ref is invalid"},
        {"stream of another owner", envelope("attachments", "x", {{"ownerAccountRef", "account.7"}}),
         "Continuity artifact stream must match payload.data.ownerAccountRef"},
        {"folvane document id",
         envelope("folvane", "x", {{"ownerAccountRef", "account.42"}, {"documentId", "entity.two"}}),
         "Continuity documentId must match the canonical event entityId"},
        {"file passes", envelope("files", "x", {{"ownerAccountRef", "account.42"}, {"fileId", "entity.one"}}), ""},
        {"card id free", envelope("cards", "x", {{"cardId", "card.other"}, {"cardKind", "k"}}), ""},
        {"schedule.created unchecked", envelope("schedules", "schedule.created", nlohmann::json::object()), ""},
        {"disabled and enabled", envelope("schedules", "schedule.disabled", schedule), ""},
        {"disabled with tombstone", envelope("schedules", "schedule.disabled", schedule, true),
         "Continuity schedule tombstone operation does not match payload"},
        {"tombstoned without tombstone", envelope("schedules", "schedule.tombstoned", schedule),
         "Continuity schedule tombstone operation does not match payload"},
        {"enabled as text", envelope("schedules", "schedule.upserted", enabled_text),
         "Continuity schedule event requires payload.data.enabled"},
        {"project id", envelope("projects", "project.upserted", {{"projectId", "entity.two"}}),
         "Continuity projectId must match the canonical event entityId"},
        {"receipt id", envelope("receipts", "receipt.created", nlohmann::json::object()),
         "Continuity receipt.created requires payload.data.receiptId"},
        {"overwatch other type", envelope("overwatch.work", "work.other", nullptr), ""},
        {"conversation without dot", envelope("conversations.messages", "conversation", nullptr), ""},
        {"transfer title",
         envelope("conversations.messages", "conversation.upserted",
                  {{"conversationId", "transfer.self"}, {"title", "Other"}}),
         "Continuity conversationId must match the canonical event entityId"},
        {"deleted: the id rule only",
         envelope("conversations.messages", "conversation.deleted",
                  {{"conversationId", "entity.one"}, {"title", 5}, {"participants", "x"}}),
         ""},
        {"deleted with another id",
         envelope("conversations.messages", "conversation.deleted", {{"conversationId", "entity.two"}}),
         "Continuity conversationId must match the canonical event entityId"},
    };
    for (const auto& c : cases) {
        const auto checked = validate_continuity_domain_payload(c.e);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.name;
    }

    // The innermost braces form one object and the next pair wraps it in an array, so participants
    // is a list with a single entry: the owner.
    auto transfer = envelope("conversations.messages", "conversation.upserted",
                             {{"conversationId", "transfer.self"},
                              {"title", "Transfer"},
                              {"participants", {{{"participantId", "account.42"}}}}});
    // The conversation id has to equal the event's entity id, which the lambda sets to entity.one.
    // The payload's own entity id is left at entity.one and the check still passes, so comparing
    // those two is not this function's work.
    transfer.entity_id = "transfer.self";
    EXPECT_TRUE(validate_continuity_domain_payload(transfer));
    auto two_owners = transfer;
    // Both entries name the owner, so the rule is about the number of participants as well as who
    // they are.
    two_owners.payload.data["participants"].push_back({{"participantId", "account.42"}});
    EXPECT_EQ(validate_continuity_domain_payload(two_owners).error(),
              "Transfer conversation participants must contain only the owner account");
    // Assigning through operator[] creates the member. Its value is null, yet the participant is
    // refused, so the presence of agentId is what counts.
    transfer.payload.data["participants"][0]["agentId"] = nullptr;
    EXPECT_EQ(validate_continuity_domain_payload(transfer).error(),
              "Transfer conversation participants must contain only the owner account");
    // The participants are still wrong from the step before, and the title error is the one
    // returned, so the title is checked first.
    transfer.payload.data["title"] = "Other";
    EXPECT_EQ(validate_continuity_domain_payload(transfer).error(), "Transfer conversation title must be Transfer");

    auto message = envelope("conversations.messages", "message.created",
                            {{"conversationId", "transfer.self"}, {"messageId", "entity.one"}, {"role", "assistant"}});
    EXPECT_EQ(validate_continuity_domain_payload(message).error(),
              "Transfer messages must be owner-authored and cannot name an agent");
    message.payload.event_type = "message.updated";
    EXPECT_EQ(reject_credential_shaped_keys({{"items", {{{"apiKey", "x"}}}}}).error(),
              "invalid_wire_payload: credential-shaped keys are forbidden");
    // Role "assistant" and a sender agent are both still there, and the message passes because its
    // type is now message.updated. The owner-only rule for transfer messages applies to
    // message.created.
    message.payload.data["senderAgentId"] = "agent.one";
    EXPECT_TRUE(validate_continuity_domain_payload(message));
}

// A pushed event's data is held to the request body's own rule: names that
// contain a credential word or end with nonce, otp or pin are refused, whatever
// the spelling; the body screen lets "signature" and "pinned" pass, and so does this.
TEST(ContinuityCredentialScreen, EventDataFollowsTheRequestBodyRule) {
    struct Case {
        const char* name;
        bool refused;
    };
    constexpr Case cases[] = {
        {"apiKey", true},        {"refresh_token_value", true}, {"tokenizer", true}, {"passphrase", true},
        {"sessionCookie", true}, {"userPin", true},             {"smsOtp", true},    {"clientNonce", true},
        {"vault-value", true},   {"signature", false},          {"pinned", false},   {"title", false},
    };
    for (const auto& c : cases) {
        // Puts the name on an object inside an array inside an object, so the screen has to
        // descend through both kinds of container to find it.
        const nlohmann::json data{{"items", {{{c.name, "x"}}}}};
        const auto screened = reject_credential_shaped_keys(data);
        EXPECT_EQ(screened.has_value(), !c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(screened.error(), "invalid_wire_payload: credential-shaped keys are forbidden");
        }
        // Compares the two screens with each other as well as with the table, so a change to the
        // word list of one that misses the other fails here.
        EXPECT_EQ(screen_wire_payload_keys(data).has_value(), screened.has_value()) << c.name;
    }
}

}  // namespace
}  // namespace orvel
