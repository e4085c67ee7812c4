// The phone's activation and turn requests recorded as durable rows, and the
// admission chain a turn must pass before it is queued.
#include <gtest/gtest.h>

#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_activation_intake.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "ombrel/pellion/pellion_turn_intake.h"
#include "pellion_bridge_fixture.h"

namespace orvel {
namespace {

// accept() writes this id into the activation row and request() names it as the cause; a turn
// passes only while the two are equal.
constexpr std::string_view kReceipt = "receipt.pellion.activation.granted";

// Helpers that take a conversation through the steps a turn depends on: binding with a session,
// activation, acceptance. The ASSERT macros inside them return from the helper alone, so after a
// failed step the test body goes on and reports later failures too.
class PellionIntake : public testing::PellionBridgeWorkspace {
protected:
    // A phone conversation the desktop bound to one of its sessions.
    void bound(std::string_view conversation = "conversation.demo", std::string_view session = "session.desk") {
        ASSERT_TRUE(apply({upsert(conversation)}).has_value());
        // Must follow the upsert, which creates the binding without a session; until a session is
        // set, activations are refused.
        bind_desktop_session(conversation, session);
    }
    ContinuityEventEnvelope activation(std::string_view id = "activation.demo",
                                       std::string_view conversation = "conversation.demo") {
        // Takes the generation from the fixture's authority, because a request with any other
        // generation is refused before its binding is looked at.
        return testing::pellion_activation_request(id, conversation, testing::kPellionPhoneTrust,
                                                   authority_.authority_revision);
    }
    void accept(std::string_view activation_id = "activation.demo", std::string_view receipt = kReceipt) {
        // Writes the acceptance straight into the row instead of applying a receipt event. An
        // UPDATE that matches no row is no error in SQL, so a wrong activation id shows up later,
        // as a turn refused for a stale or rejected activation.
        ASSERT_TRUE(db().run("UPDATE pellion_activations SET status = 'accepted', receipt_id = ?2, receipt_event_id = "
                             "'event.' || ?2 WHERE activation_id = ?1",
                             activation_id, receipt)
                        .has_value());
    }
    ContinuityEventEnvelope request(std::string_view id = "request.demo",
                                    std::string_view conversation = "conversation.demo",
                                    std::string_view content = "Write the report") {
        auto e = testing::pellion_turn_request(id, conversation, "activation.demo", content);
        // The builder uses the request id as the cause; intake wants the receipt id held in the
        // activation row.
        e.causation_id = std::string(kReceipt);
        return e;
    }
    // Bound, activated and accepted: a turn request may follow.
    void admitted() {
        bound();
        ASSERT_TRUE(apply({activation()}).has_value());
        accept();
    }
    std::int64_t count(std::string_view sql) { return db().query_scalar<std::int64_t>(sql).value(); }
    std::string text(std::string_view sql) { return db().query_scalar<std::string>(sql).value(); }
};

// No binding exists at first, so the old generation breaks two rules at once and the message shows
// which is checked first. Each following step cures one cause and meets the next: generation,
// trust, missing binding, binding without a session.
TEST_F(PellionIntake, ActivationChecksGenerationFirstThenTheBinding) {
    auto old = testing::pellion_activation_request("activation.demo", "conversation.demo", testing::kPellionPhoneTrust,
                                                   authority_.authority_revision - 1);
    EXPECT_EQ(apply({old}).error(), "Pellion activation does not match the current account generation and trust");
    auto other_trust = activation();
    other_trust.payload.data["trustId"] = "trust.other";
    EXPECT_EQ(apply({other_trust}).error(),
              "Pellion activation does not match the current account generation and trust");
    EXPECT_EQ(apply({activation()}).error(), "Pellion request is missing a current thread binding");
    ASSERT_TRUE(apply({upsert()}).has_value());
    EXPECT_EQ(apply({activation()}).error(), "Pellion thread binding has no ORVEL-owned session");
    // None of the refused attempts may leave a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations"), 0);
}

TEST_F(PellionIntake, ActivationIsStoredOnceWithItsValuesExactly) {
    bound();
    auto request = activation();
    // A revision other than 1 shows that the envelope's revision reaches both the request_revision
    // column and the binding that seals the identity.
    request.revision = 3;
    // The largest signed 64-bit integer. A detour through a double would round it to
    // 9223372036854775808, so the exact text below shows the value stayed an integer.
    request.payload.data["watermarks"]["native"]["lastSequence"] = 9223372036854775807LL;
    request.payload.data["selectedReceiptRefs"] = {"r.one", "r.two"};
    // The result counts turns queued, so an activation gives 0 both when it is stored and when it
    // is replayed; the row count tells that the replay added nothing.
    ASSERT_EQ(apply({request}).value(), 0);
    ASSERT_EQ(apply({request}).value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations"), 1);
    // In SQL, joining NULL with || makes the whole string NULL, so this one comparison also shows
    // that none of the listed columns is NULL.
    EXPECT_EQ(text("SELECT status || '|' || native_watermark_sequence || '|' || overwatch_watermark_sequence || '|' "
                   "|| selected_receipt_refs_json || '|' || request_revision || '|' || trusted_session_id || '|' || "
                   "account_generation || '|' || requested_at FROM pellion_activations"),
              "requested|9223372036854775807|0|[\"r.one\",\"r.two\"]|3|session.phone|" +
                  std::to_string(authority_.authority_revision) + "|2026-03-01T08:00:00Z");
    // Both receipt columns stay NULL until the activation is answered.
    EXPECT_EQ(count("SELECT receipt_id IS NULL AND receipt_event_id IS NULL FROM pellion_activations"), 1);

    // The identity opens only under its own binding.
    const auto sealed = text("SELECT protected_identity_json FROM pellion_activations");
    const auto binding = pellion_activation_identity_binding("account.42", "activation.demo", 3, "device.phone");
    EXPECT_EQ(open_protected_continuity_json(data_keys_, db(), binding, sealed).value(), request.payload.data);
    // Each copy differs from the right binding in one member, so every refusal below is due to
    // that member alone: revision 1 instead of 3, another field, another device.
    auto other_revision = binding;
    other_revision.revision = 1;
    auto other_field = binding;
    other_field.field = "request";
    auto other_device = binding;
    other_device.device_id = "device.other";
    for (const auto& wrong : {other_revision, other_field, other_device})
        EXPECT_FALSE(open_protected_continuity_json(data_keys_, db(), wrong, sealed).has_value()) << wrong.field;

    // Same activation id and event id, but a redactionCount of 2 instead of 0: a replay has to
    // match the stored content.
    auto changed = request;
    changed.payload.data["redactionCount"] = 2;
    EXPECT_EQ(apply({changed}).error(), "Pellion activation replay changed content or event identity");

    // An empty list is stored as the text [] and not as NULL or an empty string.
    auto empty_refs = activation("activation.empty");
    ASSERT_TRUE(apply({empty_refs}).has_value());
    EXPECT_EQ(text("SELECT selected_receipt_refs_json FROM pellion_activations WHERE activation_id = "
                   "'activation.empty'"),
              "[]");
}

// Calls the recording function directly instead of going through apply, so the messages come from
// its own reading of the payload and not from the checks a batch makes first.
TEST_F(PellionIntake, ActivationWithoutAWatermarkIsRefusedByItsOwnReader) {
    bound();
    auto request = activation();
    request.payload.data["watermarks"].erase("overwatch");
    EXPECT_EQ(record_pellion_activation_request(db(), data_keys_, authority_, trusted(), request, clock_).error(),
              "Continuity Pellion activation is missing overwatch watermark");
    // The overwatch watermark is still missing from this request, yet the error names the receipt
    // references: they are read before the watermarks.
    request.payload.data.erase("selectedReceiptRefs");
    EXPECT_EQ(record_pellion_activation_request(db(), data_keys_, authority_, trusted(), request, clock_).error(),
              "Pellion activation receipt references are missing");
}

// Walks the turn through its gates in order: no activation, activation without an answer, wrong
// cause, then single changes to an accepted row. The last part checks what the queued row holds.
TEST_F(PellionIntake, TurnNeedsAPositiveReceiptNamedAsItsCause) {
    bound();
    EXPECT_EQ(apply({request()}).error(), "Pellion turn request is missing its activation");
    ASSERT_TRUE(apply({activation()}).has_value());
    constexpr std::string_view refused = "Pellion turn request activation is stale or rejected";
    // The activation exists but still has status requested and no receipt, which counts as refused
    // and not as missing.
    EXPECT_EQ(apply({request()}).error(), refused);
    accept();
    auto other_cause = request();
    other_cause.causation_id = "receipt.pellion.activation.other";
    EXPECT_EQ(apply({other_cause}).error(), refused);
    // Each gate alone refuses the turn.
    ASSERT_TRUE(db().execute("CREATE TEMP TABLE granted AS SELECT * FROM pellion_activations").has_value());
    // Each entry spoils one column of a row that would otherwise admit the turn. The turn itself
    // stays the same, so the refusal can be laid to that column.
    for (std::string_view change : {"status = 'rejected'", "trust_revision = 2", "account_generation = 0",
                                    "trusted_session_id = 'session.old'", "receipt_id = NULL"}) {
        ASSERT_TRUE(db().execute("UPDATE pellion_activations SET " + std::string(change)).has_value());
        EXPECT_EQ(apply({request()}).error(), refused) << change;
        // Puts the accepted row back from the copy, so that the changes do not add up from one
        // pass to the next.
        ASSERT_TRUE(db().execute("DELETE FROM pellion_activations; "
                                 "INSERT INTO pellion_activations SELECT * FROM granted")
                        .has_value());
    }

    // The same request now gives 1, which shows that the restored row is good and that the
    // refusals before it left nothing in the way.
    ASSERT_EQ(apply({request()}).value(), 1);
    EXPECT_EQ(text("SELECT state || '|' || attempt_count || '|' || orvel_session_id || '|' || lifecycle_id || '|' || "
                   "message_id || '|' || queued_at FROM pellion_remote_turns"),
              "queued|0|session.desk|" + derive_pellion_lifecycle_id("account.42", "request.demo") +
                  "|message.phone.one|2026-03-01T08:00:00Z");
    // These columns belong to a run that has not begun, so a queued turn leaves them NULL.
    EXPECT_EQ(count("SELECT runtime_id IS NULL AND model_id IS NULL AND started_at IS NULL AND terminal_at IS NULL "
                    "FROM pellion_remote_turns"),
              1);
    const auto sealed = text("SELECT protected_request_json FROM pellion_remote_turns");
    const auto binding = pellion_remote_turn_request_binding("account.42", "request.demo", 1, "device.phone");
    EXPECT_EQ(open_protected_continuity_json(data_keys_, db(), binding, sealed).value()["content"], "Write the report");
    // The domain is part of the seal: a protected request cannot be opened as though it were the
    // protected terminal of the same turn.
    auto terminal = binding;
    terminal.domain = "pellion.remote_terminal";
    EXPECT_FALSE(open_protected_continuity_json(data_keys_, db(), terminal, sealed).has_value());
}

TEST_F(PellionIntake, ActivationOfOneConversationAdmitsNoOther) {
    admitted();
    ASSERT_TRUE(apply({upsert("conversation.other")}).has_value());
    // The other conversation gets a session of its own, so its binding is sound and what is left
    // to refuse the turn is that activation.demo was made for conversation.demo.
    bind_desktop_session("conversation.other", "session.other");
    EXPECT_EQ(apply({request("request.demo", "conversation.other")}).error(),
              "Pellion turn request activation is stale or rejected");
}

// A replay is judged by its content, by the state of the stored turn and by the trust it was
// queued under. An accepted replay gives 0, since nothing new is queued.
TEST_F(PellionIntake, ReplaysByState) {
    admitted();
    ASSERT_EQ(apply({request()}).value(), 1);
    ASSERT_EQ(apply({request()}).value(), 0);
    // Differs from the stored content in the case of its last letter, the smallest change that
    // still makes it another request.
    EXPECT_EQ(apply({request("request.demo", "conversation.demo", "Write the reporT")}).error(),
              "Pellion requestId replay changed content");
    struct Case {
        std::string_view state, error;
    };
    // An empty error marks a state whose replay is accepted. Completed is among them, while
    // failed, cancellation_pending and interrupted_by_restart refuse the replay and name the
    // state.
    constexpr Case cases[] = {
        {"running", ""},
        {"completed", ""},
        {"failed", "Pellion request replay is already terminal with state failed"},
        {"cancellation_pending", "Pellion request replay is already terminal with state cancellation_pending"},
        {"interrupted_by_restart", "Pellion request replay is already terminal with state interrupted_by_restart"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET state = ?1", c.state).has_value());
        const auto replayed = apply({request()});
        EXPECT_EQ(replayed ? std::string() : replayed.error(), c.error) << c.state;
        if (replayed) { EXPECT_EQ(*replayed, 0); }
    }
    // The loop left the turn in interrupted_by_restart, which is refused for its state. Setting it
    // back to queued leaves the changed trust revision as the reason.
    ASSERT_TRUE(db().execute("UPDATE pellion_remote_turns SET state = 'queued', trust_revision = 7").has_value());
    EXPECT_EQ(apply({request()}).error(), "Pellion request replay belongs to stale trust or account authority");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_remote_turns"), 1);
}

// The same trust id and device return with a new session and 2 in place of the earlier revision.
// The binding and the accepted activation still stand in their tables, but the binding was made
// under the old trust and is refused as stale.
TEST_F(PellionIntake, ARepairedPhoneMustBindAndActivateAgain) {
    admitted();
    add_trusted_phone("trust.phone", "session.new", "device.phone", 2);
    auto new_session = verified();
    new_session.session_id = "session.new";
    auto e = request();
    e.origin.account_ref = "account.42";
    const std::vector<ContinuityEventEnvelope> batch{e};
    // Called directly because the new session has to be passed in place of the fixture's own.
    EXPECT_EQ(materialize_pellion_continuity_event(db(), context(), authority_, new_session, batch).error(),
              "Pellion thread binding is stale for the current account or trust");
}

// The turn is queued either way; the coordinator decides whether the desktop also writes its
// status and milestone events to the ledger.
TEST_F(PellionIntake, QueuedTurnIsAnnouncedOnlyWhileTheCoordinatorIsInstalled) {
    admitted();
    store_phone_event(request());
    ASSERT_EQ(apply({request()}).value(), 1);
    const auto desktop_events = [&] {
        return count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE origin_product = 'orvel'");
    };
    EXPECT_EQ(desktop_events(), 0);

    auto second = request("request.two");
    second.event_id = "event.phone.request.two";
    store_phone_event(second);
    // The second argument installs the coordinator for this batch.
    ASSERT_EQ(apply({second}, true).value(), 1);
    // The two events are the status and the milestone of request.two, checked below, so the turn
    // queued earlier without a coordinator is not announced afterwards.
    EXPECT_EQ(desktop_events(), 2);
    const auto status =
        read_continuity_ledger_envelope(db(), data_keys_, pellion_turn_status_event_id("account.42", "request.two",
                                                                                       "queued"))
            .value();
    // value() above unwraps the read itself; this checks the optional inside, which is empty when
    // the ledger holds no such event.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->revision, 1);
    // The desktop's status goes onto the phone's stream, not onto one of its own.
    EXPECT_EQ(status->stream_id, testing::kPellionPhoneStream);
    EXPECT_EQ(status->payload.data["summary"], kPellionQueuedSummary);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE operation = 'pellion.turn.milestone' AND "
                    "correlation_id = 'request.two'"),
              1);
}

}  // namespace
}  // namespace orvel
