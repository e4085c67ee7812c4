#pragma once
// The head of the remote-turn queue (the oldest queued turn of the account):
// classified stale, blocked with a reason the phone sees, or claimed on the seat
// the session's local model policy chose and launched on the runtime host. The
// provider is called only by the launch, after the claim has committed.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_runtime_host.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionHeadTurn {
    std::string request_id;
    std::string request_event_id;
    std::int64_t request_revision = 1;
    std::string conversation_id;
    std::string message_id;
    std::string orvel_session_id;
    std::string lifecycle_id;
    std::string source_device_id;
    std::string protected_request_json;
    std::optional<std::string> runtime_id;
    std::optional<std::string> model_id;
    PellionTurnIdentity identity() const { return {request_id, conversation_id, lifecycle_id}; }
};

struct PellionClaimedTurn {
    PellionHeadTurn head;
    std::string instruction;
    PellionExecutionSeat seat;
};

Result<std::optional<PellionHeadTurn>> read_next_queued_pellion_remote_turn(WorkspaceDatabase& db,
                                                                           std::string_view account_ref);

enum class PellionHeadOutcome { no_queued_turn, blocked_or_classified, claimed };
struct PellionHeadStep {
    PellionHeadOutcome outcome = PellionHeadOutcome::no_queued_turn;
    std::optional<PellionClaimedTurn> claimed;
};

// The author's authority was captured by the caller.
Result<PellionHeadStep> run_pellion_head_turn_step(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                   PellionRemoteTurnHost& host,
                                                   const PellionDoorbell& ring = pellion_outbox_doorbell());

Status block_queued_pellion_remote_turn(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                        const PellionHeadTurn& head, std::string_view reason,
                                        const PellionDoorbell& ring = pellion_outbox_doorbell());
// True when the head was ended by the terminal authority classification.
Result<bool> classify_stale_pellion_remote_turn_head(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionHeadTurn& head,
                                                     const PellionDoorbell& ring = pellion_outbox_doorbell());
Status block_pellion_remote_turn_after_launch_failure(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                      const PellionClaimedTurn& claimed, std::string_view message,
                                                      const PellionDoorbell& ring = pellion_outbox_doorbell());

// A turn whose own row can never proceed (its request cannot be opened, its seat
// is half written, its request stream is gone) ends "blocked" with the reason,
// with a "blocked" status while its stream exists and without one after, so the
// turns behind it are not held up for good.
Status end_pellion_turn_for_row_fault(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                      const PellionTurnIdentity& turn, const std::optional<std::string>& model_id,
                                      std::string_view expected_state, std::string_view reason,
                                      const PellionDoorbell& ring = pellion_outbox_doorbell());

inline constexpr std::string_view kPellionRequestStreamUnavailable = "Pellion lifecycle request stream is unavailable";

}  // namespace orvel
