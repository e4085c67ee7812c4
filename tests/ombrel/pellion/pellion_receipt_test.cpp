// Activation receipts (the desktop's signed answer to an activation request) and
// the terminal authority classification that ends a turn whose account, trust,
// binding or activation went stale.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/pellion/pellion_terminal_authority.h"

namespace orvel {
namespace {

// Exercises the activation receipt writer and the terminal classification directly, each call
// inside with_write, then reads the rows and the ledger back. The receipt tests file a phone
// request through apply, answer it with receipt() and compare the id or error text that comes
// back. The classification tests queue a turn, spoil one stored row with SQL and pass classify()
// the state the caller believes the turn is in. Ids are derived again from account, request and
// status in the expectations, so a change in what an id is built from shows up here.
class PellionReceipt : public testing::PellionRemoteTurnWorkspace {
protected:
    void request(std::string_view activation_id = "activation.demo") {
        auto applied = apply({store_phone_event(activation_request(activation_id))});
        ASSERT_TRUE(applied) << applied.error();
    }
    // Folds three outcomes into one string: the error text on failure, the receipt id on success,
    // and "none" for a success that wrote no receipt. A failed comparison then prints the real
    // error.
    std::string receipt(std::string_view status, std::optional<std::string> reason = std::nullopt,
                        std::string_view activation_id = "activation.demo") {
        auto written = with_write(
            [&] { return receipt_pellion_activation(db(), author(), activation_id, status, reason); });
        if (!written) return written.error();
        return written->value_or("none");
    }
    // The column name is pasted into the SQL, so pass only a plain column name. A SQL NULL comes
    // back as the text "NULL".
    std::string activation_column(std::string_view column) {
        return db().query_scalar<std::optional<std::string>>("SELECT " + std::string(column) +
                                                            " FROM pellion_activations WHERE activation_id='activation.demo'")
            .value()
            .value_or("NULL");
    }
    nlohmann::json receipt_data() {
        return event_data(pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.demo"));
    }
};

TEST_F(PellionReceipt, AnAcceptanceIsWrittenOnceAndAnyOtherReceiptAfterItIsRefused) {
    request();
    // The event id is derived without the status, the receipt id with it. Accepting and rejecting
    // therefore compete for one event id while their receipt ids differ.
    const auto event_id = pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.demo");
    const auto accepted = derive_pellion_bridge_id(kPellionActivationReceiptPrefix, authority_.active_account_ref,
                                                   "activation.demo", "accepted");
    EXPECT_EQ(receipt("accepted"), accepted);
    // Counted after the first acceptance: the repeat has to return the same id and append nothing.
    const auto events = ledger_count();
    EXPECT_EQ(receipt("accepted"), accepted);
    EXPECT_EQ(ledger_count(), events);
    // The refusal names the event id, not the receipt id. The two column checks below show that
    // the refused rejection left the accepted row as it was.
    EXPECT_EQ(receipt("rejected", "No"), "Pellion activation already has terminal receipt " + event_id);
    EXPECT_EQ(activation_column("status"), "accepted");
    EXPECT_EQ(activation_column("receipt_event_id"), event_id);
    // The phone's own request with the receipt's members set on it.
    auto data = receipt_data();
    EXPECT_EQ(data.value("receiptId", ""), accepted);
    EXPECT_EQ(data.value("status", ""), "accepted");
    EXPECT_FALSE(data.contains("reason"));
    EXPECT_EQ(data.value("activationId", ""), "activation.demo");
    EXPECT_EQ(data.value("watermarks", nlohmann::json()), testing::pellion_watermarks());
    // The activation is already accepted here, yet the answer is about the status word: an unknown
    // status is refused before the terminal receipt is looked at.
    EXPECT_EQ(receipt("maybe"), "Pellion activation materialization status is invalid");
    EXPECT_EQ(receipt("accepted", std::nullopt, "activation.other"), "Pellion activation request was not found");
}

TEST_F(PellionReceipt, ARejectionCarriesItsReasonCutToFourHundredBytesUnderTheSameEventId) {
    request();
    // 500 bytes go in and 400 are stored. The receipt id expected below is derived without the
    // reason, so cutting the text cannot change it.
    const std::string reason(500, 'r');
    EXPECT_EQ(receipt("rejected", reason),
              derive_pellion_bridge_id(kPellionActivationReceiptPrefix, authority_.active_account_ref, "activation.demo",
                                       "rejected"));
    EXPECT_EQ(receipt_data().value("reason", ""), std::string(400, 'r'));
    EXPECT_EQ(activation_column("receipt_event_id"),
              pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.demo"));
    // The first receipt wins in this direction too: a rejection cannot later become an acceptance.
    EXPECT_EQ(receipt("accepted"), "Pellion activation already has terminal receipt " +
                                       pellion_activation_receipt_event_id(authority_.active_account_ref,
                                                                           "activation.demo"));
}

TEST_F(PellionReceipt, AStaleGenerationOrALegacyRowCanOnlyBeRejected) {
    request();
    // One below the current generation is enough to refuse an acceptance, while the rejection that
    // follows still gets its receipt.
    ASSERT_TRUE(db().run("UPDATE pellion_activations SET account_generation = account_generation - 1"));
    EXPECT_EQ(receipt("accepted"), "Pellion activation belongs to a stale account generation");
    const auto rejected = receipt("rejected", "Stale");
    EXPECT_NE(rejected.find("receipt.pellion.activation."), std::string::npos) << rejected;

    // A second activation is needed because the first now has its terminal receipt. It is filed
    // after the UPDATE above, which has no WHERE, so it keeps the current generation and only the
    // missing identity is wrong with it.
    request("activation.legacy");
    ASSERT_TRUE(db().run("UPDATE pellion_activations SET protected_identity_json = NULL"
                         " WHERE activation_id = 'activation.legacy'"));
    const auto events = ledger_count();
    EXPECT_EQ(receipt("accepted", std::nullopt, "activation.legacy"),
              "Pellion activation identity requires protected migration repair");
    // Rejecting such a row succeeds without a receipt id, and again on a repeat. The ledger count
    // below proves that no event was written for it.
    EXPECT_EQ(receipt("rejected", std::nullopt, "activation.legacy"), "none");
    EXPECT_EQ(receipt("rejected", std::nullopt, "activation.legacy"), "none");
    EXPECT_EQ(ledger_count(), events);
    // The row is closed all the same: it is rejected and carries a receipted_at time although it
    // has no receipt event.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status || ' ' || receipted_at FROM pellion_activations"
                                             " WHERE activation_id = 'activation.legacy'")
                  .value(),
              "rejected 2026-03-01T08:00:00Z");
}

class PellionClassify : public testing::PellionRemoteTurnWorkspace {
protected:
    // The state is the caller's claim, not read from the row, so a test can pass one the row no
    // longer has. The result is an error, an empty optional when nothing was ended, or the id of
    // the closing status event.
    Result<std::optional<std::string>> classify(std::string_view state, std::string_view now = "2026-03-01T08:00:00Z") {
        const PellionTurnIdentity turn{"request.demo", "conversation.demo",
                                       derive_pellion_lifecycle_id(authority_.active_account_ref, "request.demo")};
        return with_write([&] {
            return classify_pellion_turn_terminal_authority(db(), author(), turn, std::nullopt, state, now);
        });
    }
};

// Which gate went stale decides the end: trust or account void the turn (the
// phone sees "cancelled"), a binding or an activation blocks it.
struct StaleGate {
    // Only the letters and digits survive into the test name, so two gates must differ in those.
    const char* gate;
    const char* breaks;
    // What the row stores, while status is what the event tells the phone. They part for a voided
    // turn: "voided_by_revocation" in the row, "cancelled" in the event.
    const char* state;
    const char* status;
    const char* summary;
};
constexpr const char* kTrustStale = "Pellion remote turn was cancelled because its account or device trust is stale";
constexpr const char* kBindingStale = "Pellion remote turn binding is no longer valid for the trusted session";
constexpr const char* kActivationStale = "Pellion remote turn activation is no longer accepted for the trusted session";
// The first row sets the expiry to exactly the 08:00:00Z that classify() passes as now, so a
// session is already expired at its expiry instant.
const StaleGate kStaleGates[] = {
    {"session expired at now", "UPDATE ombrel_device_sessions SET expires_at='2026-03-01T08:00:00Z'",
     "voided_by_revocation", "cancelled", kTrustStale},
    // 09:30+02:00 is 07:30Z: an instant, not a later-looking text.
    {"session expiry with an offset", "UPDATE ombrel_device_sessions SET expires_at='2026-03-01T09:30:00+02:00'",
     "voided_by_revocation", "cancelled", kTrustStale},
    {"device revoked", "UPDATE ombrel_trusted_devices SET state='revoked'", "voided_by_revocation", "cancelled",
     kTrustStale},
    {"session revoked", "UPDATE ombrel_device_sessions SET revoked_at='2026-03-01T07:59:00Z'", "voided_by_revocation",
     "cancelled", kTrustStale},
    {"account generation", "UPDATE pellion_remote_turns SET account_generation=account_generation-1",
     "voided_by_revocation", "cancelled", kTrustStale},
    {"binding archived", "UPDATE pellion_thread_bindings SET archived=1", "blocked", "blocked", kBindingStale},
    {"binding moved", "UPDATE pellion_thread_bindings SET orvel_session_id='session.other'", "blocked", "blocked",
     kBindingStale},
    {"activation rejected", "UPDATE pellion_activations SET status='rejected'", "blocked", "blocked",
     kActivationStale},
};

class PellionClassifyGate : public PellionClassify, public ::testing::WithParamInterface<StaleGate> {};

TEST_P(PellionClassifyGate, EndsARunningTurnWithItsOwnStateAndSummary) {
    const auto& c = GetParam();
    queue_turn("request.demo");
    // The row has to be running before the gate is broken, because classify() below claims that
    // state.
    mark_running("request.demo");
    ASSERT_TRUE(db().execute(c.breaks));
    const auto ended = classify("running");
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->value_or("none"), status_event("request.demo", c.status));
    EXPECT_EQ(state("request.demo"), c.state);
    EXPECT_EQ(turn_column("request.demo", "error_summary"), c.summary);
    EXPECT_EQ(turn_column("request.demo", "terminal_receipt_id"),
              pellion_turn_status_receipt_id(authority_.active_account_ref, "request.demo", c.status));
    EXPECT_EQ(rung, std::vector<std::string>{});  // the caller rings after its commit
}

INSTANTIATE_TEST_SUITE_P(Gates, PellionClassifyGate, ::testing::ValuesIn(kStaleGates),
                         [](const auto& info) {
                             // GoogleTest allows no spaces in a parameter name, so "device
                             // revoked" becomes "devicerevoked". The cast matters because isalnum
                             // is undefined for negative char values.
                             std::string name;
                             for (const char* p = info.param.gate; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(PellionClassify, AStaleQueuedTurnGetsItsQueuedStatusFirstAndACurrentOrMovedTurnIsLeftAlone) {
    queue_turn("request.demo");
    // Current on all four: nothing written.
    const auto before = ledger_count();
    EXPECT_EQ(classify("queued").value(), std::nullopt);
    // The row is queued, not running, yet this is no error: with current authority nothing is
    // written, whatever state is claimed.
    EXPECT_EQ(classify("running").value(), std::nullopt);
    EXPECT_EQ(ledger_count(), before);
    ASSERT_TRUE(db().run("UPDATE pellion_thread_bindings SET archived=1"));
    EXPECT_EQ(classify("queued").value(), status_event("request.demo", "blocked"));
    // The intake's queued status is found again, not appended twice.
    EXPECT_EQ(turn_events("request.demo"),
              (std::vector<std::string>{"pellion.turn.status " + status_event("request.demo", "queued"),
                                        "pellion.turn.milestone", "pellion.turn.status " +
                                                                      status_event("request.demo", "blocked")}));
    // The row is blocked by now while the caller still claims "queued". A turn that had already
    // moved before the call yields an empty result, not an error.
    EXPECT_EQ(classify("queued").value(), std::nullopt);
}

TEST_F(PellionClassify, ATurnChangedBetweenTheReadAndTheUpdateIsRefused) {
    queue_turn("request.demo");
    // Without a stale gate the classification would write no status, and the trigger below would
    // never fire.
    ASSERT_TRUE(db().run("UPDATE pellion_thread_bindings SET archived=1"));
    // Another writer ends the turn as soon as the classification's status lands.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER race AFTER INSERT ON ombrel_continuity_ledger"
                             " WHEN NEW.operation='pellion.turn.status' BEGIN"
                             " UPDATE pellion_remote_turns SET state='failed'; END"));
    // The blocked status is inserted first and the trigger turns the row to "failed", so the
    // update that expects a queued row no longer finds one.
    EXPECT_EQ(classify("queued").error(), "Pellion turn changed before terminal authority classification");
    // Neither "failed" nor "blocked" remains: the trigger's change was made in the same
    // transaction and is rolled back with it.
    EXPECT_EQ(state("request.demo"), "queued");
}

}  // namespace
}  // namespace orvel
