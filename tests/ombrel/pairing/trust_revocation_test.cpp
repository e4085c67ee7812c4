// What a revocation does around its transaction (the Pellion side, the doorbell and
// the coordinator) and forced repair's two halves.
#include "pairing_flow_fixture.h"

namespace orvel {
namespace {

// Stands in for Pellion and the doorbell: one rejected activation, two fenced turns
// with their cancellations, and every call written down in order.
struct RecordingBridge {
    // Tests compare this whole list, so a missing, extra or swapped call fails them.
    std::vector<std::string> calls;
    // When false, the apply callback still records its call and then returns a failure.
    bool can_apply = true;

    // Each id gets a leading blank, and a "!" if its turn was fenced, so the two cancellations
    // below give " request.turn.a! request.turn.b", ready to follow the verb.
    static std::string ids(const std::vector<PellionRevocationCancellation>& cancellations) {
        std::string text;
        for (const auto& c : cancellations) text += " " + c.request_id + (c.runtime_fenced ? "!" : "");
        return text;
    }

    // The callbacks are matched by position: reject, fence, apply, release, doorbell, wake. They
    // capture this object, so it must outlive the bridge it hands out.
    PellionRevocationBridge bridge() {
        return {
            [this](WorkspaceDatabase&, const PellionRevocationContext&, std::string_view trust_id)
                -> Result<std::vector<std::string>> {
                // Keeps the 19 characters of "trust.ombrel.phone." and drops the rest of the id,
                // so the expected lists can be constants.
                calls.push_back("reject " + std::string(trust_id.substr(0, 19)));
                return std::vector<std::string>{"event.rejected.1"};
            },
            [this](WorkspaceDatabase&, const PellionRevocationContext&, std::string_view, std::string_view revoked_at)
                -> Result<PellionRevocationOutcome> {
                calls.push_back("fence " + std::string(revoked_at));
                PellionRevocationOutcome outcome;
                outcome.event_ids = {"event.fenced.1", "event.fenced.2"};
                // One turn is fenced and one is not, which shows that apply and release are handed
                // both, whatever the flag says.
                outcome.cancellations = {{.request_id = "request.turn.a", .runtime_fenced = true},
                                         {.request_id = "request.turn.b", .runtime_fenced = false}};
                return outcome;
            },
            [this](WorkspaceDatabase&, const PellionRevocationContext&, const PellionRevocationOutcome& o) -> Status {
                calls.push_back("apply" + ids(o.cancellations));
                if (!can_apply) return fail("Pellion runtime is unavailable; exact cancellations remain durably pending");
                return {};
            },
            [this](const PellionRevocationOutcome& o) { calls.push_back("release" + ids(o.cancellations)); },
            [this](std::string key) { calls.push_back("doorbell " + key); },
            [this] { calls.push_back("wake"); },
        };
    }
};

class TrustRevocation : public PairingFlow {
protected:
    // The rows a revocation may touch, as one text; equal texts before and after mean that nothing
    // in these tables changed.
    std::string tables() {
        return table_rows({"ombrel_trusted_devices", "ombrel_device_sessions", "ombrel_devices",
                           "ombrel_continuity_cursors", "ombrel_sync_cursors", "ombrel_sync_state"});
    }
    // Names no device, so it suits only tests that pair a single phone.
    std::string trust_state() {
        return db().query_scalar<std::string>("SELECT state FROM ombrel_trusted_devices").value();
    }
};

// After the commit: one doorbell per outbox change in the order collected, then the
// cancellations applied, then the coordinator woken. A runtime that cannot apply
// them leaves one line on standard error and the revocation stands.
TEST_F(TrustRevocation, AfterTheCommitRingsEachChangeThenAppliesThenWakes) {
    pair("Ed25519", "device.phone.one");
    const std::vector<std::string> after_commit = {
        "reject trust.ombrel.phone.",
        "fence 2026-03-01T08:00:00Z",
        "doorbell event.rejected.1",
        "doorbell event.fenced.1",
        "doorbell event.fenced.2",
        "apply request.turn.a! request.turn.b",
        "wake",
    };
    // The phone is paired once, before the loop, so the second pass revokes a trust that is
    // already revoked. It must still go through the same calls in the same order.
    for (const bool can_apply : {true, false}) {
        RecordingBridge recording;
        recording.can_apply = can_apply;
        // Held across the revocation and released at the end of each pass, before the next pass
        // takes it again.
        auto guard = lock_account_authority_transition().value();
        ::testing::internal::CaptureStderr();
        const auto revoked = revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt,
                                                        clock_, recording.bridge());
        // The capture ends before the first assertion, since a failing ASSERT leaves the test at
        // once and would otherwise leave standard error captured.
        const auto standard_error = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(revoked.has_value()) << revoked.error();
        EXPECT_EQ(recording.calls, after_commit);
        EXPECT_EQ(trust_state(), "revoked");
        EXPECT_EQ(standard_error, can_apply ? ""
                                            : "Pellion revocation cancellation remains pending: Pellion runtime is "
                                              "unavailable; exact cancellations remain durably pending\n");
    }
}

// A failure before the commit undoes every write and lifts the fences the attempt
// set; nothing rings, applies or wakes.
TEST_F(TrustRevocation, AFailureBeforeTheCommitRollsBackAndReleasesTheFences) {
    pair("Ed25519", "device.phone.one");
    // SQLite triggers fire per row, so without a cursor to delete the "continuity cursors" case
    // would never reach its injected failure.
    ASSERT_TRUE(db().execute("INSERT INTO ombrel_continuity_cursors (owner_account_ref, device_id, stream_id, updated_at) "
                             "VALUES ('account.42', 'device.phone.one', 'stream.a', 'x')").has_value());
    struct Case {
        const char* step;
        const char* trigger;
        std::string error;
    };
    // Each trigger stops a different write. Two of the errors gain a text saying what could not be
    // cleared, the other two come through as raised, and the comparison is exact.
    const Case cases[] = {
        {"device row", "BEFORE UPDATE ON main.ombrel_devices", "injected failure"},
        {"continuity cursors", "BEFORE DELETE ON main.ombrel_continuity_cursors",
         "Unable to clear continuity cursors: injected failure"},
        {"sync state", "BEFORE UPDATE OF pairing_status ON main.ombrel_sync_state", "injected failure"},
        {"peer callback", "BEFORE UPDATE OF peer_callback_url ON main.ombrel_sync_state",
         "Unable to clear the revoked peer callback: injected failure"},
    };
    // Taken after the cursor is inserted, so a rollback must bring that row back as well.
    const auto before = tables();
    for (const auto& c : cases) {
        ASSERT_TRUE(db().execute(std::string("CREATE TEMP TRIGGER injected ") + c.trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                        .has_value());
        RecordingBridge recording;
        auto guard = lock_account_authority_transition().value();
        const auto revoked = revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt,
                                                        clock_, recording.bridge());
        EXPECT_EQ(revoked ? std::string("revoked") : revoked.error(), c.error) << c.step;
        // The list is the same for every step: the Pellion calls come before each of these writes,
        // and the release gets the whole outcome, including the turn that was not fenced.
        EXPECT_EQ(recording.calls, (std::vector<std::string>{"reject trust.ombrel.phone.", "fence 2026-03-01T08:00:00Z",
                                                             "release request.turn.a! request.turn.b"}))
            << c.step;
        EXPECT_EQ(tables(), before) << c.step;
        // Dropped before the next case, so that each case meets only its own failure.
        ASSERT_TRUE(db().execute("DROP TRIGGER injected").has_value());
    }
    // An authority change found at the last check is a failure before the commit too.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER bump AFTER UPDATE OF peer_callback_url ON main.ombrel_sync_state "
                             "BEGIN UPDATE ombrel_account_authority SET authority_revision = authority_revision + 1; END")
                    .has_value());
    // The trigger raises the revision during the revocation's own transaction, after the peer
    // callback is cleared. The authority passed in was current at the start and is stale by the
    // last check.
    RecordingBridge recording;
    {
        // The inner block lets go of the transition lock before the checks that follow.
        auto guard = lock_account_authority_transition().value();
        EXPECT_EQ(revoke_ombrel_device_trust(db(), "device.phone.one", keys_, authority(), std::nullopt, clock_,
                                             recording.bridge())
                      .error(),
                  "account_authority_changed: retry under the current account");
    }
    // The release being last also means that no doorbell, apply or wake came after it.
    EXPECT_EQ(recording.calls.back(), "release request.turn.a! request.turn.b");
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(trust_state(), "trusted");
}

// The revocation writes its own status for the last phone; the fresh bootstrap then
// replaces it, and when that bootstrap fails the revocation and its status stay.
TEST_F(TrustRevocation, ForcedRepairRevokesThenPairsAnewAndKeepsTheRevocationWhenPairingFails) {
    const std::string revoked_status = "Prior phone trust was revoked. Scan the new pairing QR to reconnect Ombrel.";
    // The sync state row shows only its latest status. The trigger logs each update, so a status
    // that is soon replaced can still be seen.
    ASSERT_TRUE(db().execute("CREATE TEMP TABLE seen (status TEXT); "
                             "CREATE TEMP TRIGGER watch AFTER UPDATE OF status ON main.ombrel_sync_state "
                             "BEGIN INSERT INTO seen VALUES (NEW.status); END")
                    .has_value());
    pair("Ed25519", "device.phone.one");
    // Drops whatever the pairing itself logged, leaving only what the repair writes.
    ASSERT_TRUE(db().execute("DELETE FROM seen").has_value());
    const auto repaired = force_repair_pairing_trust(db(), transport_, {"device.phone.one", "RESET"}, keys_);
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    // The members are expected in this order, which is not alphabetical, so the answer has to keep
    // the order in which they were added.
    std::vector<std::string> names;
    for (const auto& [name, value] : repaired->items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"accountRef", "receiptId", "revokedDeviceId", "status",
                                               "clearedCursorCount", "clearedServedCursorCount",
                                               "clearedLegacyCursorCount", "abandonedGapCount", "resetAt",
                                               "pairingSession"}));
    EXPECT_EQ((*repaired)["accountRef"], "account.42");
    EXPECT_TRUE((*repaired)["receiptId"].get<std::string>().starts_with("receipt.pairing.revoke."));
    // Reads the log anew on each call, oldest first, so it serves both halves of the test.
    const auto seen = [&] {
        return db().query_all("SELECT status FROM seen ORDER BY rowid", [](const db::Statement& r) { return r.column_text(0); })
            .value();
    };
    // Two entries: the revocation's status was really written before the bootstrap's status took
    // its place.
    EXPECT_EQ(seen(), (std::vector<std::string>{
                          revoked_status,
                          "Pairing bootstrap active. The setup code is single-use and expires in 10 minutes."}));

    // Pair again, then make the new bootstrap's insert fail.
    pair("ES256", "device.phone.two");
    ASSERT_TRUE(db().execute("DELETE FROM seen").has_value());
    // Created after the second pairing, so only the repair can run into it.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER injected BEFORE INSERT ON main.ombrel_pairing_bootstraps "
                             "BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                    .has_value());
    EXPECT_EQ(force_repair_pairing_trust(db(), transport_, {"device.phone.two", "RESET"}, keys_).error(),
              "injected failure");
    // The device is named here because the first phone's revoked row is still in the table.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT state FROM ombrel_trusted_devices WHERE device_id = 'device.phone.two'")
                  .value(),
              "revoked");
    // The failed half leaves no trace: the state is what the revocation wrote, ready for another
    // pairing.
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.status, revoked_status);
    EXPECT_EQ(state.pairing_status, "ready_to_pair");
    // A single entry, so the failed bootstrap did not get as far as its own status.
    EXPECT_EQ(seen(), std::vector<std::string>{revoked_status});
    // Counts every pending bootstrap, so this also covers the one the first repair created.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_pairing_bootstraps WHERE status = 'pending'")
                  .value(),
              0);
}

}  // namespace
}  // namespace orvel
