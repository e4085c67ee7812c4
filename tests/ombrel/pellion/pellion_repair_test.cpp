// The repair at start-up (and again at sign-in): pending cancellations settled,
// stale running turns ended, outcomes the runtime host still knows exported, the
// rest marked interrupted, and the phone's stored events caught up on; turns this
// process is still running are spared.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_terminal_persistence.h"

namespace orvel {
namespace {

class PellionRepair : public testing::PellionRemoteTurnWorkspace {
protected:
    Status repair(PellionRemoteTurnHost* host) {
        return repair_pellion_remote_turns(db(), host, signing_keys_, data_keys_, clock_, ring());
    }
    testing::ScriptedPellionHost host_;
};

TEST_F(PellionRepair, ARunningTurnNobodyKnowsEndsInterruptedOnceAndASecondRepairChangesNothing) {
    queue_turn("request.demo");
    mark_running("request.demo");
    ASSERT_TRUE(read_installation_identity(db()).value().has_value());
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(state("request.demo"), "interrupted_by_restart");
    EXPECT_EQ(turn_column("request.demo", "error_summary"), "Interrupted when ORVEL OS restarted");
    EXPECT_EQ(rung, std::vector<std::string>{status_event("request.demo", "interrupted_by_restart")});
    EXPECT_EQ(host_.calls, std::vector<std::string>{"find request.demo"});
    const auto events = ledger_count();
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(ledger_count(), events);
    EXPECT_EQ(rung.size(), 1u);
}

TEST_F(PellionRepair, AnOutcomeTheHostRecordedIsExportedAndAStoredOneIsLeftForThePass) {
    queue_turn("request.known");
    mark_running("request.known");
    host_.recorded_terminal = terminal("request.known");
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(state("request.known"), "completed");

    queue_turn("request.stored");
    mark_running("request.stored");
    host_.recorded_terminal.reset();
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET protected_terminal_json='x' WHERE request_id='request.stored'"));
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(state("request.stored"), "running");
}

TEST_F(PellionRepair, PendingCancellationsAreSettledFirstOldestFirst) {
    for (const char* id : {"request.late", "request.early"}) {
        queue_turn(id);
        mark_running(id);
    }
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET state='cancellation_pending', updated_at=CASE request_id"
                         " WHEN 'request.early' THEN '2026-03-01T07:00:00Z' ELSE '2026-03-01T07:30:00Z' END"));
    ASSERT_TRUE(db().run("UPDATE ombrel_trusted_devices SET state='revoked'"));
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"fence request.early", "stop request.early", "fence request.late",
                                                    "stop request.late"}));
    EXPECT_EQ(state("request.early"), "voided_by_revocation");
    EXPECT_EQ(state("request.late"), "voided_by_revocation");
}

// At sign-in this process may still run a phone turn: it is left running when
// current, and stopped before it is ended when its trust went stale.
TEST_F(PellionRepair, ATurnThisProcessLaunchedIsSparedOrStoppedFirst) {
    queue_turn("request.live");
    mark_running("request.live");
    note_pellion_remote_turn_launched("request.live");
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(state("request.live"), "running");
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
    ASSERT_TRUE(db().run("UPDATE pellion_thread_bindings SET archived=1"));
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"fence request.live", "stop request.live"}));
    EXPECT_EQ(state("request.live"), "blocked");
    EXPECT_FALSE(is_pellion_remote_turn_launched_here("request.live"));
}

TEST_F(PellionRepair, WithoutAnAccountNothingChanges) {
    queue_turn("request.demo");
    mark_running("request.demo");
    workspace_.sign_out();
    ASSERT_TRUE(repair(&host_));
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
    EXPECT_EQ(rung, std::vector<std::string>{});
}

}  // namespace
}  // namespace orvel
