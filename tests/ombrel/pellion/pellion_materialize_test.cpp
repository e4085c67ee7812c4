// A push's Pellion events applied all or nothing, and the catch-up that
// re-applies the device session's events when a later change cured them.
#include <gtest/gtest.h>

#include <thread>

#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/device_server/pushed_event_application.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "pellion_bridge_fixture.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// Shared by accept() and request(), because a turn is admitted only when its causation id equals
// the receipt id in the activation row.
constexpr std::string_view kGrantedReceipt = "receipt.pellion.activation.granted";

// Offers the two ways in: apply hands over a batch directly, catch_up re-reads events that
// store_phone_event put into the ledger. The two are independent, so a test that wants an event
// found later has to store it, and one that only applies it leaves nothing for the catch-up.
class PellionMaterialize : public testing::PellionBridgeWorkspace {
protected:
    ContinuityEventEnvelope activation(std::string_view conversation = "conversation.demo") {
        return testing::pellion_activation_request("activation.demo", conversation, testing::kPellionPhoneTrust,
                                                   authority_.authority_revision);
    }
    ContinuityEventEnvelope request(std::string_view id = "request.demo") {
        auto e = testing::pellion_turn_request(id);
        e.event_id = "event.phone." + std::string(id);
        e.causation_id = std::string(kGrantedReceipt);
        return e;
    }
    // Marks every activation row as accepted, which suits these tests because activation() uses a
    // single id.
    void accept() {
        ASSERT_TRUE(db().run("UPDATE pellion_activations SET status = 'accepted', receipt_id = ?1", kGrantedReceipt)
                        .has_value());
    }
    // Gives the number of turns newly queued; activations it applies on the way are not counted.
    Result<int> catch_up() {
        return materialize_pending_pellion_ledger_events(db(), context(), authority_, verified());
    }
    std::int64_t count(std::string_view sql) { return db().query_scalar<std::int64_t>(sql).value(); }
    std::int64_t turns() { return count("SELECT COUNT(*) FROM pellion_remote_turns"); }
};

// The session is checked before the batch is looked at. An event of another domain and an empty
// batch both give 0 while the session is current, and both are refused once it has expired, though
// neither holds anything for Pellion to apply.
TEST_F(PellionMaterialize, EveryBatchNeedsACurrentSession) {
    auto memory = testing::pellion_turn_status();
    memory.payload.domain = "memory";
    EXPECT_EQ(apply({memory}).value(), 0);
    EXPECT_EQ(apply({}).value(), 0);
    ASSERT_TRUE(db().execute("UPDATE ombrel_device_sessions SET expires_at = '2026-03-01T08:00:00Z'").has_value());
    EXPECT_EQ(apply({memory}).error(), "Pellion continuity requires a current trusted device session");
    EXPECT_EQ(apply({}).error(), "Pellion continuity requires a current trusted device session");
}

TEST_F(PellionMaterialize, BatchIsAllOrNothing) {
    // An upsert alone never binds: the activation after it is refused and the upsert with it.
    EXPECT_EQ(apply({upsert(), activation()}).error(), "Pellion thread binding has no ORVEL-owned session");
    // The upsert was sound by itself, so a count of 0 shows it was undone together with the
    // refused activation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_thread_bindings"), 0);

    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    auto renamed = upsert("conversation.demo", 2, "Renamed");
    // The activation earlier in the same batch is only requested, with no receipt yet, so this
    // turn cannot be admitted by it.
    auto refused = request();
    EXPECT_EQ(apply({renamed, activation(), refused}).error(), "Pellion turn request activation is stale or rejected");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations"), 0);
    // Still revision 1: the rename to revision 2 was rolled back along with the activation.
    EXPECT_EQ(count("SELECT revision FROM pellion_thread_bindings"), 1);

    // The same rename and activation succeed once the refused turn is gone. The result is 0
    // because neither queues a turn.
    ASSERT_EQ(apply({renamed, activation()}).value(), 0);
    accept();
    // One accepted activation admits more than one turn, and the result counts each of them.
    EXPECT_EQ(apply({request("request.one"), request("request.two")}).value(), 2);
}

// Every case starts from a sound upsert and spoils one member, so the expected message belongs to
// that member.
TEST_F(PellionMaterialize, EachEnvelopeIsCheckedBeforeItIsApplied) {
    struct Case {
        std::string name;
        std::function<void(ContinuityEventEnvelope&)> change;
        std::string error;
    };
    // The account is compared in its canonical spelling: account.042 is refused for its form and
    // not read as 42, while account.43 is well formed and refused as another account. The
    // desktop-owned case fails because the payload still says native_ombrel while the envelope's
    // product says orvel.
    const std::vector<Case> cases{
        {"invalid payload", [](ContinuityEventEnvelope& e) { e.payload.data["title"] = ""; },
         "Continuity Pellion requires payload.data.title"},
        {"desktop-owned", [](ContinuityEventEnvelope& e) { e.origin.product = "orvel"; },
         "Continuity Pellion thread origin does not match the signed event owner"},
        {"leading zero in the account", [](ContinuityEventEnvelope& e) { e.origin.account_ref = "account.042"; },
         "account authority reference is not canonical"},
        {"another account", [](ContinuityEventEnvelope& e) { e.origin.account_ref = "account.43"; },
         "account_authority_denied: request belongs to another account"},
        {"another device", [](ContinuityEventEnvelope& e) { e.origin.device_id = "device.other"; },
         "Pellion continuity event does not match the trusted device"},
    };
    for (const auto& c : cases) {
        auto e = upsert();
        c.change(e);
        const std::vector<ContinuityEventEnvelope> batch{e};
        const auto applied = materialize_pellion_continuity_event(db(), context(), authority_, verified(), batch);
        // The text ok stands for success, so an envelope accepted by mistake shows up as a
        // mismatch with its case name.
        EXPECT_EQ(applied ? std::string("ok") : applied.error(), c.error) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_thread_bindings"), 0);
}

// The catch-up cures what a push could not. All three events are in the ledger from the start, and
// each run applies as much as the state of the binding and the activation then allows.
TEST_F(PellionMaterialize, CatchUpQueuesATurnOnceItsBindingHoldsASession) {
    for (auto e : {upsert(), activation(), request()}) store_phone_event(e);
    // The refusal undoes the batch but not the ledger rows, which were stored beforehand and are
    // what the catch-up reads.
    EXPECT_EQ(apply({upsert(), activation(), request()}).error(), "Pellion thread binding has no ORVEL-owned session");
    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    // The activation is applied by the catch-up; the turn still waits for its receipt.
    EXPECT_EQ(catch_up().value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations"), 1);
    accept();
    // The same stored turn that was passed over one run earlier is queued now, because its
    // activation has been accepted in between.
    EXPECT_EQ(catch_up().value(), 1);
    // The turn is read again and found already queued, so repeating the catch-up adds nothing.
    EXPECT_EQ(catch_up().value(), 0);
    EXPECT_EQ(turns(), 1);
}

// The window opens at 07:00:00Z and includes that instant: the request one second earlier is left
// out, the one stored exactly then is taken.
TEST_F(PellionMaterialize, CatchUpReadsOnlyTheCurrentSessionsWindow) {
    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    ASSERT_TRUE(apply({activation()}).has_value());
    accept();
    store_phone_event(request("request.before"), "2026-03-01T06:59:59Z");
    // An offset that reads later than the issue time but is the earlier instant.
    store_phone_event(request("request.offset"), "2026-03-01T08:59:00+02:00");
    store_phone_event(request("request.after"), "2026-03-01T07:00:00Z");
    EXPECT_EQ(catch_up().value(), 1);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT request_id FROM pellion_remote_turns").value(), "request.after");
}

// The start's catch-up reads every session's rows together and applies them
// session by session: a session no longer current ends it with its refusal,
// after the sessions before it and before any after it.
TEST_F(PellionMaterialize, CatchUpOfSeveralSessionsTakesEachInTurnAndStopsAtOneRefused) {
    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    ASSERT_TRUE(apply({activation()}).has_value());
    accept();
    // A later session of the same phone, whose window holds only the later request.
    add_trusted_phone(testing::kPellionPhoneTrust, "session.later", testing::kPellionPhoneDevice, 1,
                      "2026-03-02T08:00:00Z", "2026-03-01T09:00:00Z");
    store_phone_event(request("request.early"), "2026-03-01T08:00:00Z");
    store_phone_event(request("request.late"), "2026-03-01T09:30:00Z");
    auto later = verified();
    later.session_id = "session.later";
    auto gone = verified();
    gone.session_id = "session.gone";
    // Passes the list in the order given, since the order of the sessions is what this test
    // varies.
    auto catch_up_of = [&](std::span<const VerifiedPeerSession> sessions) {
        return materialize_pending_pellion_ledger_events(db(), context(), authority_, sessions);
    };
    constexpr std::string_view kRefused = "Pellion continuity trusted session was not found";

    const VerifiedPeerSession refused_first[] = {gone, verified()};
    EXPECT_EQ(catch_up_of(refused_first).error(), kRefused);
    const VerifiedPeerSession refused_between[] = {later, gone, verified()};
    EXPECT_EQ(catch_up_of(refused_between).error(), kRefused);
    // session.later did come before the refused one in the second list, but the activation was
    // recorded under session.phone, and a turn needs an activation of its own session. Its request
    // is passed over, and the session that could queue turns stands behind the refused one and is
    // not reached.
    EXPECT_EQ(turns(), 0);

    // Now session.phone is reached before the refused session. Its window holds both requests, so
    // it queues both.
    const VerifiedPeerSession both[] = {later, verified(), gone};
    EXPECT_EQ(catch_up_of(both).error(), kRefused);
    // The call returned an error, yet the two turns remain: a refusal at a later session does not
    // undo what earlier sessions applied, and the error carries no count of it.
    EXPECT_EQ(turns(), 2);
    const VerifiedPeerSession again[] = {verified(), later};
    EXPECT_EQ(catch_up_of(again).value(), 0);
    // With no sessions there is nothing to check, so the result is 0 and not a refusal, unlike an
    // empty batch under an expired session.
    EXPECT_EQ(catch_up_of({}).value(), 0);
}

// Separates two kinds of failure. A replay refused for its state or generation is expected among
// old ledger rows and is passed over; an envelope that cannot be decoded ends the run with an
// error.
TEST_F(PellionMaterialize, CatchUpStopsOnAnUndecodableEnvelopeButNotOnStaleReplays) {
    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    ASSERT_TRUE(apply({activation()}).has_value());
    accept();
    const auto first = store_phone_event(request("request.one"));
    ASSERT_EQ(catch_up().value(), 1);

    // The turn ended and the account generation moved on: both replays are refused
    // on a push, and the catch-up passes over them.
    ASSERT_TRUE(db().execute("UPDATE pellion_remote_turns SET state = 'failed'").has_value());
    EXPECT_EQ(apply({request("request.one")}).error(), "Pellion request replay is already terminal with state failed");
    auto old_activation = testing::pellion_activation_request("activation.old", "conversation.demo",
                                                              testing::kPellionPhoneTrust, authority_.authority_revision - 1);
    store_phone_event(old_activation);
    EXPECT_EQ(apply({old_activation}).error(),
              "Pellion activation does not match the current account generation and trust");
    // Both stored events were refused on a push just above, yet the catch-up succeeds and counts
    // nothing.
    EXPECT_EQ(catch_up().value(), 0);

    // A stored envelope that does not read as one ends the catch-up.
    auto broken = request("request.broken");
    // Keeps the stored form of the envelope, whose event id and revision go into the binding
    // below.
    broken = store_phone_event(broken);
    // The replacement has to be sealed under the row's own binding. Otherwise opening the field
    // would fail first, and the decoding this test is about would not be reached.
    auto binding = ledger_field_binding(broken.event_id, "pellion", broken.revision, "device.phone", "envelope");
    binding.account_ref = "account.42";
    // Valid JSON, but eventId is a number where an envelope has a string, so it opens and parses
    // and then fails to read as an envelope.
    const auto sealed = seal_field_at_rest(db(), data_keys_, binding, "{\"eventId\":1}").value();
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_ledger SET envelope_json = ?1 WHERE event_id = ?2", sealed,
                         broken.event_id)
                    .has_value());
    const auto stopped = catch_up();
    ASSERT_FALSE(stopped.has_value());
    // Only the start of the message is compared, because what follows depends on the decoder.
    EXPECT_TRUE(stopped.error().starts_with("Unable to decode Pellion continuity ledger event: ")) << stopped.error();
    (void)first;
}

// A writer holding the database when the batch begins makes it wait, not fail.
TEST_F(PellionMaterialize, ABatchWaitsForAnotherWriterInsteadOfFailing) {
    ASSERT_TRUE(apply({upsert()}).has_value());
    bind_desktop_session("conversation.demo", "session.desk");
    // A second connection to the same workspace, since the writer in the way must not be the
    // connection the batch uses.
    auto other = open_workspace_db(workspace_.root()).value();
    // An immediate transaction takes SQLite's write lock when it begins, so the lock is already
    // held before the batch starts.
    auto held = db::Transaction::immediate(other).value();
    ASSERT_TRUE(other.execute("UPDATE pellion_thread_bindings SET title = 'Desk title'").has_value());

    // Starts as a failure, so a batch that never stored its result cannot pass for a success.
    Result<int> applied = fail("not run");
    // While this thread runs, the test's own thread leaves db() alone and works on the other
    // connection.
    std::thread batch([&] { applied = apply({activation()}); });
    // Gives the batch time to run into the held lock. The pause has to stay shorter than the batch
    // is willing to wait, or it would fail instead of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(held.commit().has_value());
    // Joining comes before applied is read, because the other thread writes it.
    batch.join();
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations"), 1);
}

// What a sync push hands on: its events to the batch, then the catch-up, each
// failure under its own code.
TEST_F(PellionMaterialize, APushAppliesItsEventsThroughTheStandardDomains) {
    const auto captured = capture_account_authority(db()).value();
    const TrustedDeviceSession binding{"device.phone", "session.phone", "key.binding", "proof"};
    const auto domains = standard_pushed_event_domains();
    std::vector<ContinuityEventEnvelope> events{upsert()};
    // Puts each event into the ledger first and hands on the stored form, so the batch and the
    // catch-up that follows it see the same event.
    for (auto& e : events) e = store_phone_event(e);
    ASSERT_TRUE(apply_pushed_event_domains({db(), events, captured, binding, "idem.one", &data_keys_, &clock_}, domains)
                    .has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_thread_bindings"), 1);

    // The upsert above left a binding without a session, so this activation is refused. The domain
    // puts its own code in front of the message, which tells the caller which step failed.
    std::vector<ContinuityEventEnvelope> refused{activation()};
    EXPECT_EQ(apply_pushed_event_domains({db(), refused, captured, binding, "idem.two", &data_keys_, &clock_}, domains)
                  .error(),
              "pellion_continuity_import: Pellion thread binding has no ORVEL-owned session");
    // The same events passed a moment ago under idem.one, so the refusal that follows comes from
    // the revoked session and not from the events.
    ASSERT_TRUE(db().execute("UPDATE ombrel_device_sessions SET revoked_at = '2026-03-01T07:59:00Z'").has_value());
    EXPECT_EQ(apply_pushed_event_domains({db(), events, captured, binding, "idem.three", &data_keys_, &clock_}, domains)
                  .error(),
              "pellion_continuity_import: Pellion continuity requires a current trusted device session");
}

}  // namespace
}  // namespace orvel
