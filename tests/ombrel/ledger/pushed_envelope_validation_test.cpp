/*
 * Drives validate_pushed_continuity_envelope with one event at a time and checks the exact error
 * text and the order of its steps. Tests start from a project event that passes, change it, and
 * hash it again where a stale contentHash could hide the refusal they want to see. A recording
 * verifier stands in for the signature check: its call count tells whether validation got that
 * far, and its answer decides the outcome there. The push is built from an event too, so account
 * and stream agree unless a test makes them differ.
 */
#include "ombrel/ledger/pushed_envelope_validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvel {
namespace {

// Records what it was asked and answers as told.
struct SignatureRecordingVerifier final : ContinuityPeerVerifier {
    // This and the next method succeed without being counted, so calls stands for event signature
    // checks alone.
    Status authorize_trusted_session(const TrustedDeviceSession&) override { return {}; }
    Status verify_signed_push_request(const TrustedDeviceSession&, std::string_view) override { return {}; }
    Status verify_event_signature(const TrustedDeviceSession&, const ContinuityEventEnvelope&,
                                  std::string_view payload) override {
        // Counted before the answer is chosen, so a refused signature counts as well.
        ++calls;
        // Copied, because the view need not outlive the call and the tests read the text
        // afterwards.
        last_payload = std::string(payload);
        if (answer.empty()) return {};
        return fail(answer);
    }
    int calls = 0;
    std::string last_payload;
    // Empty means accept; other text is returned as the error, word for word.
    std::string answer;
};

// The device and key ids are those project_event puts in its origin and signature, so the event
// and the session agree.
const TrustedDeviceSession kSession{"device.phone.one", "session.one", "key.phone.one", "proof"};

// Takes the stream from the envelope it is given. To test a stream mismatch, build the push from a
// different envelope than the one being validated.
ContinuityPush push_for(const ContinuityEventEnvelope& envelope) {
    ContinuityPush push;
    push.account_ref = "account.42";
    push.stream_id = envelope.stream_id;
    return push;
}

// Call this after the last edit to the payload: the stored hash is that of the event as passed in,
// and a later change to the data makes it stale.
ContinuityEventEnvelope hashed(ContinuityEventEnvelope e) {
    e.integrity.content_hash = compute_continuity_event_content_hash(e).value();
    return e;
}

// The entity id stands in three places, the event, the payload and projectId in the data, and a
// test that changes one alone gets a mismatch. The title is a parameter so that the payload can be
// grown to a chosen size.
ContinuityEventEnvelope project_event(std::string title = "Plan") {
    // The two times are written differently but name one instant: 08:00 at +02:00 is 06:00Z. The
    // contentHash is left empty here and filled in by hashed().
    return hashed(ContinuityEventEnvelope{
        .event_id = "evt.one",
        .stream_id = "stream.continuity.primary.one",
        .stream_sequence = 1,
        .hlc = {"2026-03-01T08:00:00+02:00", 0, "device.phone.one"},
        .occurred_at = "2026-03-01T06:00:00Z",
        .entity_id = "project.one",
        .revision = 1,
        .tombstone = false,
        .origin = {"account.42", "ombrel", "device.phone.one", "runtime.phone.one"},
        .correlation_id = "correlation.one",
        .causation_id = "causation.one",
        .payload = {"projects", "project.upserted", "project.one",
                    nlohmann::json{{"projectId", "project.one"}, {"title", std::move(title)}}},
        .integrity = {"sha256", "", std::nullopt},
        .signature = {"Ed25519", "key.phone.one", "c2ln"},
    });
}

TEST(PushedEnvelopeValidation, SizeBoundsAreExact) {
    const auto base = project_event("");
    // With an empty title this is the size of everything else in the payload. Each 't' needs no
    // escaping and adds one byte, so a title of limit minus base_size lands exactly on the limit,
    // and one more 't' goes over it.
    const auto base_size = ContinuityDomainEvent_to_json_string(base.payload).value().size();
    SignatureRecordingVerifier verifier;
    const auto at_limit = project_event(std::string(kMaxPushedPayloadBytes - base_size, 't'));
    ASSERT_EQ(ContinuityDomainEvent_to_json_string(at_limit.payload).value().size(), kMaxPushedPayloadBytes);
    EXPECT_TRUE(validate_pushed_continuity_envelope(at_limit, push_for(at_limit), kSession, verifier));
    const auto over = project_event(std::string(kMaxPushedPayloadBytes - base_size + 1, 't'));
    EXPECT_EQ(validate_pushed_continuity_envelope(over, push_for(over), kSession, verifier).error(),
              "Continuity payload exceeds the bounded payload size");

    auto long_signature = project_event();
    // The signature value alone is as long as the whole event may be, so the other members push it
    // over. The payload keeps its small size and cannot be what is refused.
    long_signature.signature.value = std::string(kMaxPushedEnvelopeBytes, 's');
    EXPECT_EQ(validate_pushed_continuity_envelope(long_signature, push_for(long_signature), kSession, verifier).error(),
              "Continuity event exceeds the bounded event size");
}

TEST(PushedEnvelopeValidation, HashBeforeSignatureAndErrorsPassThrough) {
    SignatureRecordingVerifier verifier;
    auto changed = project_event();
    // Not hashed again on purpose: contentHash still belongs to the title "Plan".
    changed.payload.data["title"] = "Changed";
    EXPECT_EQ(validate_pushed_continuity_envelope(changed, push_for(changed), kSession, verifier).error(),
              "Continuity event contentHash does not match canonical payload bytes");
    EXPECT_EQ(verifier.calls, 0);

    const auto sound = project_event();
    ASSERT_TRUE(validate_pushed_continuity_envelope(sound, push_for(sound), kSession, verifier));
    // The verifier must be handed the very text that the signing payload builder yields for this
    // event.
    EXPECT_EQ(verifier.last_payload, build_continuity_event_signing_payload(sound).value());
    // The same event passed a moment ago, so the refusal can only come from the verifier, and its
    // text must arrive without a prefix or rewording.
    verifier.answer = "invalid_event_signature: event key does not match the trusted session";
    EXPECT_EQ(validate_pushed_continuity_envelope(sound, push_for(sound), kSession, verifier).error(),
              verifier.answer);
    // Back to accepting, so that the refusals below cannot be the verifier's.
    verifier.answer.clear();

    // The phone may not name credentials in its data, nor push desktop-owned Pellion events.
    auto secret = project_event();
    secret.payload.data["password"] = "x";
    // Hashed again so that a stale contentHash cannot be the reason for the refusal; the two cases
    // that follow do the same.
    secret = hashed(secret);
    EXPECT_EQ(validate_pushed_continuity_envelope(secret, push_for(secret), kSession, verifier).error(),
              "invalid_wire_payload: credential-shaped keys are forbidden");
    auto pellion = project_event();
    pellion.payload.domain = "pellion";
    pellion = hashed(pellion);
    EXPECT_EQ(validate_pushed_continuity_envelope(pellion, push_for(pellion), kSession, verifier).error(),
              "Continuity peer push cannot author ORVEL-owned Pellion receipts or lifecycle status");
    auto mismatched = project_event();
    // The data now names project.two while the event and its payload still name project.one.
    mismatched.payload.data["projectId"] = "project.two";
    mismatched = hashed(mismatched);
    EXPECT_EQ(validate_pushed_continuity_envelope(mismatched, push_for(mismatched), kSession, verifier).error(),
              "Continuity projectId must match the canonical event entityId");

    // Syntax: a null previous hash passes, a bad one does not; a bad clock is refused.
    auto previous = project_event();
    // The hex form of a SHA-256 has 64 characters and this has three. The null case is the one
    // project_event carries in the tests that pass.
    previous.integrity.previous_event_hash = "abc";
    EXPECT_EQ(validate_pushed_continuity_envelope(previous, push_for(previous), kSession, verifier).error(),
              "Continuity previousEventHash must be SHA-256 or null");
    auto clock = project_event();
    clock.hlc.wall_time = "yesterday";
    EXPECT_EQ(validate_pushed_continuity_envelope(clock, push_for(clock), kSession, verifier).error(),
              "Continuity HLC wallTime is not RFC 3339");
}

TEST(PushedEnvelopeValidation, TheFirstFailedStepIsReported) {
    // A case with two faults fixes the order of two checks, since the error tells which came
    // first. A case with one fault fixes the text of its error.
    struct Case {
        const char* name;
        std::function<void(ContinuityEventEnvelope&)> change;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {"identifier before everything",
         [](auto& e) {
             // The capital E is all that makes this id invalid. The stream is wrong as well, yet
             // the identifier error must win.
             e.event_id = "Evt.one";
             e.stream_id = "stream.other";
         },
         "Continuity eventId is not a contract identifier"},
        {"the identifier's own label", [](auto& e) { e.signature.key_id = "k"; },
         "Continuity signature.keyId is not a contract identifier"},
        {"counter 0 passes", [](auto& e) { e.hlc.counter = 0; }, ""},
        {"revision 0", [](auto& e) { e.revision = 0; },
         "Continuity event sequence, revision, and HLC counter must be positive"},
        {"product before the clock",
         [](auto& e) {
             // Product and clock are both wrong here, and the product must be reported. "Orvel"
             // differs from an accepted name by its capital alone.
             e.origin.product = "Orvel";
             e.hlc.wall_time = "word";
         },
         "Continuity event origin product must be orvel or ombrel"},
        {"occurredAt", [](auto& e) { e.occurred_at = "word"; }, "Continuity occurredAt is not RFC 3339"},
        {"hash algorithm", [](auto& e) { e.integrity.hash_algorithm = "SHA256"; },
         "Continuity event integrity must use a SHA-256 contentHash"},
        {"empty signature", [](auto& e) { e.signature.value.clear(); },
         "Continuity event signature metadata must declare Ed25519 or ES256"},
        {"ES256 passes", [](auto& e) { e.signature.algorithm = "ES256"; }, ""},
    };
    for (const auto& c : cases) {
        auto e = project_event();
        c.change(e);
        e = hashed(e);
        SignatureRecordingVerifier verifier;
        // The push comes from an unchanged event, so a stream changed by the case does not reach
        // it: stream.other is checked against stream.continuity.primary.one.
        const auto checked = validate_pushed_continuity_envelope(e, push_for(project_event()), kSession, verifier);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.name;
        // One call when the event passes and none when it is refused, so all these checks come
        // before the signature. The verifier is new in each round, which starts the count at 0.
        EXPECT_EQ(verifier.calls, c.error.empty() ? 1 : 0) << c.name;
    }

    // Vault metadata goes to the vault's own check instead of the credential screen,
    // before any signature is looked at.
    auto vault = project_event();
    vault.payload.domain = "vault.metadata";
    // In the projects domain this member draws the credential error. A different error here shows
    // that the domain chose another check.
    vault.payload.data["password"] = "x";
    vault = hashed(vault);
    SignatureRecordingVerifier verifier;
    EXPECT_EQ(validate_pushed_continuity_envelope(vault, push_for(vault), kSession, verifier).error(),
              "vault_sync_entry_id_invalid");
    EXPECT_EQ(verifier.calls, 0);
}

}  // namespace
}  // namespace orvel
