/*
 * Covers turns that come from a remote device: whether a session may take one, which runtime and
 * model it is seated on, and how it is stopped when trust in the device is withdrawn. The tests
 * edit the session record in the runtime's store directly and then call the functions, while fake
 * command-line tools and the probe set in the status cache decide which runtimes are ready. A stop
 * needs a cancellation fence set beforehand, and then treats a waiting turn and a running one
 * differently.
 */
#include <gtest/gtest.h>

#include "pellion/pellion_discovery.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/sessions/pellion_continuity.h"
#include "pellion/sessions/pellion_remote_turn_host.h"

namespace orvel {
namespace {

using orvel::testing::pellion_queued_turn;

// Adds nothing of its own; session(), runtime and write_fake_cli come from the base fixture.
class PellionContinuity : public orvel::testing::PellionTurnTest {};

TEST_F(PellionContinuity, BlockReasonsAndSeats) {
    session().session.archived_at = 5;
    // This session has an archive time as well, yet the table expects the missing text for it, so
    // that answer takes precedence over the archived one.
    runtime->store.sessions["ses-other"].session.archived_at = 5;
    struct Case {
        std::string session_id;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"ses-none", "Pellion local session is missing or was deleted; provider was not called"},
        {"ses-other", "Pellion local session is missing or was deleted; provider was not called"},
        {"ses-1", "Pellion local session is archived; provider was not called"},
    };
    for (const auto& each : cases) {
        auto reason = pellion_remote_session_block_reason(*runtime, each.session_id);
        ASSERT_TRUE(reason) << reason.error();
        EXPECT_EQ(*reason, each.reason) << each.session_id;
    }
    session().session.archived_at.reset();
    session().session.status = "working";
    // The outer result tells whether the check could be made; an empty optional inside it means
    // nothing blocks the session. A working session passes here and is still refused a seat below.
    EXPECT_EQ(pellion_remote_session_block_reason(*runtime, "ses-1").value(), std::nullopt);
    auto busy = select_pellion_remote_turn_seat(*runtime, "ses-1", "go");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Pellion session is not idle for a remote continuity turn.");

    // The seat asks the CLIs themselves: Claude Code answers, Codex is not installed.
    session().session.status = "resting";
    write_fake_cli("fake-claude", "exit 0");
    runtime->status_cache.set_probe_for_testing([](PellionRuntimeKind kind) { return probe_pellion_runtime_readiness(kind); });
    auto seat = select_pellion_remote_turn_seat(*runtime, "ses-1", "go");
    ASSERT_TRUE(seat) << seat.error();
    EXPECT_EQ(*seat, (PellionRemoteTurnSeat{"runtime.pellion.claude-code", "claude-fable-5"}));
}

// The bridge's host seats a phone turn where the session's routing sends it, and
// checks the readiness of that model's runtime, not of the session's own.
TEST_F(PellionContinuity, APhoneTurnOnAnAdaptiveSessionIsSeatedOnTheRoutedModel) {
    // The session's own model is claude-fable-5, as the fixed case at the end shows, so any other
    // model in a seat comes from routing.
    session().session.model_policy = "adaptive";
    session().session.status = "resting";
    write_fake_cli("fake-claude", "exit 0");
    runtime->status_cache.set_probe_for_testing([](PellionRuntimeKind kind) { return probe_pellion_runtime_readiness(kind); });
    const auto host = make_pellion_runtime_remote_turn_host(runtime);
    auto quick = host->reserve_remote_execution_seat("ses-1", "fix a typo in the readme");
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ(quick->runtime_id, "runtime.pellion.claude-code");
    EXPECT_EQ(quick->model_id, "claude-haiku-4-5");
    // Hard work would go to Codex, whose command-line tool is not installed here:
    // routing reads the same readiness as the seat and keeps it on Claude Code.
    auto hard = host->reserve_remote_execution_seat("ses-1", "implement the importer");
    ASSERT_TRUE(hard) << hard.error();
    EXPECT_EQ(hard->runtime_id, "runtime.pellion.claude-code");
    EXPECT_EQ(hard->model_id, "claude-opus-5");
    // The same host is used again: it reads the policy at each call, so the switch takes effect
    // without building a new one.
    session().session.model_policy = "fixed";
    auto fixed = host->reserve_remote_execution_seat("ses-1", "fix a typo in the readme");
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(fixed->model_id, "claude-fable-5");
}

TEST_F(PellionContinuity, RevokedTrustStopsOnlyFencedRequests) {
    const std::string request = "3f6c2d0e-0000-4000-8000-00000000000a";
    // The same account, session and request succeed below once the fence is set, so the missing
    // fence is what refuses this call.
    auto refused = stop_pellion_turn_for_revoked_trust(*runtime, "account.42", "ses-1", request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pellion continuity cancellation was not authoritatively fenced");

    // A fenced turn that still waits is taken out of the queue.
    session().pending_turns = {pellion_queued_turn(request, "from the phone"), pellion_queued_turn("other", "mine")};
    // The list was assigned directly, so its count is set by hand; the stop must lower both
    // together, from 2 to 1.
    session().session.queued_count = 2;
    ASSERT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-1", request));
    auto waiting = stop_pellion_turn_for_revoked_trust(*runtime, "account.42", "ses-1", request);
    ASSERT_TRUE(waiting) << waiting.error();
    // True means the turn was still waiting and was removed; the running case below answers false.
    EXPECT_TRUE(*waiting);
    ASSERT_EQ(session().pending_turns.size(), 1u);
    EXPECT_EQ(session().pending_turns[0].request_id, "other");
    EXPECT_EQ(session().session.queued_count, 1u);

    // A running turn carrying it is stopped and its session settles.
    session().session.status = "working";
    PellionActiveRun run;
    run.account_ref = "account.42";
    run.request_ids = {request};
    run.cancel = new_pellion_cancel_token();
    ASSERT_TRUE(insert_pellion_active_run(*runtime, "ses-1", run));
    // No new fence is set: the one from above still holds after the first stop.
    auto stopped = stop_pellion_turn_for_revoked_trust(*runtime, "account.42", "ses-1", request);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(*stopped);
    // The test keeps its own handle on the token, so the cancel signal can be read even after the
    // run has left active_runs.
    EXPECT_TRUE(run.cancel->load());
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.last_line, "Stopped after trusted-device revocation");
    ASSERT_FALSE(session().events.empty());
    EXPECT_EQ(session().events.back()["summary"], "Stopped after trusted-device revocation");
    EXPECT_TRUE(pellion_turn_host(*runtime).active_runs.empty());
}

// The binding itself, with its database row, is tested with the bridge's commands.
TEST_F(PellionContinuity, ContinuityConversationIds) {
    struct Case {
        std::string id;
        std::string error;
    };
    // An empty error marks an accepted id. The format is judged before the namespace: thread.one
    // is well formed and fails on its prefix, while Conversation.x already fails on the capital
    // letter.
    const std::vector<Case> ids = {
        {"conversation.phone-1", ""},
        {"Conversation.x", "Continuity conversationId is not a contract identifier"},
        {"co", "Continuity conversationId is not a contract identifier"},
        {"conversation./x", "Continuity conversationId is not a contract identifier"},
        {"thread.one", "Pellion continuity conversationId must use the conversation namespace"},
    };
    for (const auto& each : ids) {
        auto checked = check_pellion_continuity_conversation_id(each.id);
        EXPECT_EQ(checked ? std::string() : checked.error(), each.error) << each.id;
    }
}

}  // namespace
}  // namespace orvel
