// The bridge's share of a phone's trust revocation: its open activation
// requests rejected, its queued turns ended, its running turns fenced inside the
// revocation's transaction; after the commit each fenced turn stopped exactly and
// confirmed, or left pending for a later pass.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/pellion/pellion_revocation.h"

namespace orvel {
namespace {

class PellionRevocation : public testing::PellionRemoteTurnWorkspace {
protected:
    // The revocation's own writes, then the bridge's two steps, in one transaction.
    Result<PellionRevocationOutcome> revoke_in_transaction(PellionRemoteTurnHost* host, std::vector<std::string>* rejected = nullptr) {
        return with_write([&]() -> Result<PellionRevocationOutcome> {
            TRY(db().run("UPDATE ombrel_trusted_devices SET state='revoked', trust_revision=trust_revision+1,"
                         " revoked_at='2026-03-01T08:00:00Z'"));
            TRY(db().run("UPDATE ombrel_device_sessions SET revoked_at='2026-03-01T08:00:00Z'"));
            auto ids = TRY(reject_pellion_activations_for_revoked_trust(db(), author(), testing::kPellionPhoneTrust));
            if (rejected) *rejected = ids;
            return fence_pellion_remote_turns_for_revocation(db(), author(), testing::kPellionPhoneTrust,
                                                             "2026-03-01T08:00:00Z", host);
        });
    }
    Result<bool> settle() {
        return settle_next_pellion_cancellation_pending(db(), host_, identity_, *signing_key_, data_keys_, clock_,
                                                        ring());
    }
    testing::ScriptedPellionHost host_;
};

TEST_F(PellionRevocation, RequestedActivationsAreRejectedOldestFirstWithTheRevocationReason) {
    ASSERT_TRUE(apply({store_phone_event(activation_request("activation.one"))}));
    clock_.set(clock_.now() + std::chrono::seconds(1));
    ASSERT_TRUE(apply({store_phone_event(activation_request("activation.two"))}));
    std::vector<std::string> rejected;
    ASSERT_TRUE(revoke_in_transaction(&host_, &rejected));
    EXPECT_EQ(rejected, (std::vector<std::string>{
                            pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.one"),
                            pellion_activation_receipt_event_id(authority_.active_account_ref, "activation.two")}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_activations WHERE status='rejected' AND receipt_id IS NOT NULL"), 2);
}

TEST_F(PellionRevocation, QueuedTurnsEndAtOnceAndRunningOnesAreFencedThenStoppedAndConfirmed) {
    queue_turn("request.running");
    mark_running("request.running");
    queue_turn("request.queued");
    const auto outcome = revoke_in_transaction(&host_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(state("request.queued"), "voided_by_revocation");
    EXPECT_EQ(outcome->event_ids, std::vector<std::string>{status_event("request.queued", "cancelled")});
    EXPECT_EQ(state("request.running"), "cancellation_pending");
    EXPECT_EQ(turn_column("request.running", "error_summary"),
              "Trusted-device revocation is waiting for exact provider termination");
    ASSERT_EQ(outcome->cancellations.size(), 1u);
    EXPECT_TRUE(outcome->cancellations[0].runtime_fenced);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"fence request.running"});
    ASSERT_TRUE(apply_pellion_revocation_cancellations(db(), author(), *outcome, &host_, ring()));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"fence request.running", "stop request.running"}));
    EXPECT_EQ(state("request.running"), "voided_by_revocation");
    EXPECT_EQ(rung, std::vector<std::string>{status_event("request.running", "cancelled")});
}

TEST_F(PellionRevocation, WithoutARuntimeTheRunningTurnStaysPendingUntilALaterSettle) {
    queue_turn("request.running");
    mark_running("request.running");
    const auto outcome = revoke_in_transaction(nullptr);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->cancellations.at(0).runtime_fenced);
    EXPECT_EQ(apply_pellion_revocation_cancellations(db(), author(), *outcome, nullptr, ring()).error(),
              "Pellion runtime is unavailable; exact cancellations remain durably pending");
    EXPECT_EQ(state("request.running"), "cancellation_pending");
    EXPECT_EQ(settle().value(), true);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"fence request.running", "stop request.running"}));
    EXPECT_EQ(state("request.running"), "voided_by_revocation");
    EXPECT_EQ(settle().value(), false);
}

TEST_F(PellionRevocation, AFailedFenceLiftsEveryFenceTheAttemptSet) {
    queue_turn("request.one");
    mark_running("request.one");
    queue_turn("request.two");
    mark_running("request.two");
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER race BEFORE UPDATE OF state ON pellion_remote_turns"
                             " WHEN NEW.request_id='request.two' AND NEW.state='cancellation_pending' BEGIN"
                             " SELECT RAISE(IGNORE); END"));
    EXPECT_EQ(revoke_in_transaction(&host_).error(),
              "Running Pellion turn changed before its cancellation fence committed");
    EXPECT_EQ(host_.fenced, std::set<std::string>{});
    EXPECT_EQ(state("request.one"), "running");
    // A failure later in the revocation releases the fences of a finished fencing.
    ASSERT_TRUE(db().execute("DROP TRIGGER race"));
    auto outcome = revoke_in_transaction(&host_);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(host_.fenced.size(), 2u);
    release_pellion_revocation_fences(*outcome, &host_);
    EXPECT_EQ(host_.fenced, std::set<std::string>{});
}

TEST_F(PellionRevocation, AStopThatFailsLeavesThatTurnAndTheLaterOnesPending) {
    for (const char* id : {"request.one", "request.two", "request.three"}) {
        queue_turn(id);
        mark_running(id);
        clock_.set(clock_.now() + std::chrono::seconds(1));
    }
    auto outcome = revoke_in_transaction(&host_);
    ASSERT_TRUE(outcome);
    host_.stop_errors = {std::nullopt, std::string("Pellion process lock was poisoned.")};
    EXPECT_EQ(apply_pellion_revocation_cancellations(db(), author(), *outcome, &host_, ring()).error(),
              "Pellion process lock was poisoned.");
    EXPECT_EQ(state("request.one"), "voided_by_revocation");
    EXPECT_EQ(state("request.two"), "cancellation_pending");
    EXPECT_EQ(state("request.three"), "cancellation_pending");
    const PellionRevocationCancellation gone{authority_.active_account_ref, "request.one", "conversation.demo",
                                             std::string(testing::kPellionSession),
                                             derive_pellion_lifecycle_id(authority_.active_account_ref, "request.one"),
                                             std::nullopt, true};
    EXPECT_EQ(commit_confirmed_pellion_cancellation(db(), author(), gone).error(),
              "Confirmed Pellion cancellation no longer matched a fenced turn");
}

TEST_F(PellionRevocation, APhoneWithNothingOpenIsRevokedWithoutPellionWrites) {
    const auto events = ledger_count();
    const auto outcome = revoke_in_transaction(&host_);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->event_ids.empty());
    EXPECT_TRUE(outcome->cancellations.empty());
    EXPECT_EQ(ledger_count(), events);
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel
